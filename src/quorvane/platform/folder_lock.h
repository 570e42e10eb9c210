#pragma once

// An exclusive hold of one folder between the processes of the user, kept by the operating
// system rather than by a file: nothing is written for it (so a full disk cannot stop it), and
// it ends with the process however that ends, so nothing stale outlives a crash.

#include <chrono>
#include <filesystem>
#include <memory>

namespace quorvane::platform {

class FolderLock {
 public:
  // Prepares a hold of `folder`, which must exist. Throws std::filesystem::filesystem_error
  // when the folder cannot be opened for it.
  explicit FolderLock(const std::filesystem::path& folder);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  // Takes the hold, waiting up to `wait` while another process has it; whether it is held now.
  // Once held it stays until the object goes. A process takes one hold of a folder: on Windows
  // the hold belongs to the thread that took it, which could take it a second time.
  // Throws std::system_error when the system refuses the hold for another reason.
  bool acquire(std::chrono::milliseconds wait);

 private:
  struct Handle;
  std::unique_ptr<Handle> handle_;
};

}  // namespace quorvane::platform
