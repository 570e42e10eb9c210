/*
 * Gives one file the access and modification times of another, kept to the nanosecond as stat
 * reports them.
 */
#include "quorvane/platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

void copy_file_times(const fs::path& source, const fs::path& target) {
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0) {
    throw fs::filesystem_error("Cannot read file times", source, std::error_code(errno, std::generic_category()));
  }
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  // With flags 0 a link at the target is followed, just as stat follows one at the source.
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0) {
    throw fs::filesystem_error("Cannot set file times", target, std::error_code(errno, std::generic_category()));
  }
}

}  // namespace quorvane::platform
