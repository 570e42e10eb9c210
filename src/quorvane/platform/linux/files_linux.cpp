#include "quorvane/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}
}  // namespace

void write_file_synced(const fs::path& path, std::string_view content, std::optional<fs::perms> mode) {
  const mode_t bits = mode ? static_cast<mode_t>(*mode) : 0666;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits);
  if (fd < 0) fail("Cannot open file for writing", path, errno);
  int error = 0;
  // An existing file keeps its mode on open, and the umask narrows a new one: set it outright.
  if (mode && ::fchmod(fd, bits) != 0) error = errno;
  for (std::size_t written = 0; error == 0 && written < content.size();) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("Cannot write file", path, error);
}

void replace_file(const fs::path& source, const fs::path& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) {
    throw fs::filesystem_error("Cannot replace file", source, target, std::error_code(errno, std::generic_category()));
  }
}

std::string native_line_endings(std::string_view text) { return std::string(text); }

}  // namespace quorvane::platform
