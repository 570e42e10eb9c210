#pragma once

// Starting a file the way the desktop does when the user opens it: a program runs. For the
// downloaded installer, which must outlive the program that started it.

#include <filesystem>
#include <memory>

namespace quorvane::platform {

class FileStarter {
 public:
  virtual ~FileStarter() = default;
  // Starts `file` with the system's default action for it and returns without waiting; the
  // started process is on its own. Throws when it cannot be started.
  virtual void start(const std::filesystem::path& file) = 0;
};

std::shared_ptr<FileStarter> host_file_starter();

}  // namespace quorvane::platform
