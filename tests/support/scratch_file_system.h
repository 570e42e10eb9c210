#pragma once

// A real file system of the test's own for faults that only a file system shows: a tmpfs
// that can be filled to the last byte or turned read-only. Mounting needs root; without it
// `unavailable()` gives the reason to skip.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::testing {

class ScratchFileSystem {
 public:
  // Why no scratch file system can be mounted here, or none when one can.
  static std::optional<std::string> unavailable();

  // Mounts an empty tmpfs of `bytes` at `folder` (created when missing).
  ScratchFileSystem(std::filesystem::path folder, std::size_t bytes);
  ~ScratchFileSystem();
  ScratchFileSystem(const ScratchFileSystem&) = delete;
  ScratchFileSystem& operator=(const ScratchFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  // Fills the free space with a file of its own, so that the next write finds the disk full.
  void fill();
  // Remounts the file system read-only.
  void make_read_only();

 private:
  std::filesystem::path folder_;
  std::string options_;
  bool mounted_ = false;
};

// The files under `folder` whose names end in ".tmp", relative to it.
std::vector<std::string> temporary_files(const std::filesystem::path& folder);

}  // namespace quorvane::testing
