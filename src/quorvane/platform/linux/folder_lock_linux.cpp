#include "quorvane/platform/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace quorvane::platform {

// flock on the open folder: a lock of the open file description, freed by the kernel when the
// last descriptor closes. O_CLOEXEC keeps it out of the children (the proxy core, an elevated
// restart), which would otherwise hold it after the program ends.
struct FolderLock::Handle {
  int fd = -1;
  bool held = false;
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
};

FolderLock::FolderLock(const fs::path& folder) : handle_(std::make_unique<Handle>()) {
  handle_->fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle_->fd < 0) {
    throw fs::filesystem_error("Cannot open folder", folder, std::error_code(errno, std::generic_category()));
  }
}

FolderLock::~FolderLock() = default;

bool FolderLock::acquire(std::chrono::milliseconds wait) {
  // flock cannot wait for a limited time: ask again now and then until the time is up.
  constexpr std::chrono::milliseconds kPoll{25};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!handle_->held) {
    if (::flock(handle_->fd, LOCK_EX | LOCK_NB) == 0) {
      handle_->held = true;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "Cannot lock the folder");
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    } else {
      std::this_thread::sleep_for(kPoll);
    }
  }
  return true;
}

}  // namespace quorvane::platform
