/*
 * Mounts a size-limited tmpfs for a test, fills it or turns it read-only, and detaches it on
 * destruction. On Windows the constructor just creates the folder and the fault methods do
 * nothing. Elsewhere the mount result is kept in a flag that the fault methods and the destructor
 * check first, so a failed mount leaves the underlying disk alone. A separate helper lists
 * leftover .tmp files under a folder.
 */
#include "support/scratch_file_system.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane::testing {

#ifdef _WIN32

std::optional<std::string> ScratchFileSystem::unavailable() { return "a scratch tmpfs is Linux's"; }

ScratchFileSystem::ScratchFileSystem(fs::path folder, std::size_t) : folder_(std::move(folder)) {
  fs::create_directories(folder_);
}

ScratchFileSystem::~ScratchFileSystem() = default;

void ScratchFileSystem::fill() {}

void ScratchFileSystem::make_read_only() {}

#else

std::optional<std::string> ScratchFileSystem::unavailable() {
  // Being root does not guarantee that the mount works, so mounted() still has to be checked after
  // construction.
  if (::geteuid() != 0) return "mounting a scratch tmpfs needs root";
  return std::nullopt;
}

ScratchFileSystem::ScratchFileSystem(fs::path folder, std::size_t bytes)
    : folder_(std::move(folder)), options_("size=" + std::to_string(bytes) + ",mode=0700") {
  fs::create_directories(folder_);
  mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
}

ScratchFileSystem::~ScratchFileSystem() {
  // MNT_DETACH takes the mount out of the tree even while files on it are open.
  if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
}

void ScratchFileSystem::fill() {
  if (!mounted_) return;  // never the disk underneath
  const int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::vector<char> block(4096, 'f');
  // A successful write keeps the size; a failed one halves it: 4096, 2048 and so on down to 1,
  // then 0, which ends the loop. Small writes use up the space a full block no longer fits in.
  for (std::size_t size = block.size(); size > 0;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;  // the last pages, then the last bytes
  }
  ::close(fd);
}

// A remount replaces the mount flags, so nosuid and nodev are given again along with the read-only
// flag.
void ScratchFileSystem::make_read_only() {
  if (!mounted_) return;
  ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, options_.c_str());
}

#endif

std::vector<std::string> temporary_files(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ignored;
  // A folder that cannot be opened yields the end iterator, and so an empty list.
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename().string().ends_with(".tmp")) names.push_back(fs::relative(it->path(), folder).string());
  }
  return names;
}

}  // namespace quorvane::testing
