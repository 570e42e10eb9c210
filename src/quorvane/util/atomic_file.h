#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane::util {

// A new name beside `target` for a temporary file of one writer: "<name>.<16 hex digits>.tmp".
// Each writer has its own, so that two writers of one file never share a temporary file.
std::filesystem::path unique_temporary_path(const std::filesystem::path& target);

// The new content of a file, written and flushed to the disk beside it under a temporary name
// of its own (created exclusively, never through a link), waiting to replace it. Dropped
// without commit(), it removes its temporary file: a failure leaves nothing behind.
class PendingFile {
 public:
  // Writes the temporary file; the target's folder must exist. `mode` sets the file's
  // permission bits where the platform has them. Throws std::filesystem::filesystem_error.
  PendingFile(const std::filesystem::path& target, std::string_view content,
              std::optional<std::filesystem::perms> mode = std::nullopt);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Renames the temporary file over the target in one step. Throws filesystem_error; the
  // target then keeps its previous content.
  void commit();

 private:
  std::filesystem::path target_;
  std::filesystem::path temporary_;
  bool pending_ = true;
};

// Removes the temporary files in `folder` that writers left when the program ended mid-write
// (named as unique_temporary_path names them). Only safe while no other writer can be at work
// there: the program calls it once it holds its runtime folder. Failures are ignored.
void remove_abandoned_temporary_files(const std::filesystem::path& folder);

// Replaces `target` with `content` so that a reader (or a crash) sees the old content or the
// new one whole: a PendingFile, committed at once. Missing parent folders are created first.
// Failures throw std::filesystem::filesystem_error; the target then keeps its previous
// content and no temporary file is left.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

}  // namespace quorvane::util
