#include "quorvane/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void fail_not_plain(const fs::path& path) {
  throw NotAPlainFile("Not a plain file", path, std::make_error_code(std::errc::invalid_argument));
}

// Closes the descriptor on every way out.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens `path` itself, never through a link, and without waiting for the other end of a FIFO.
// What is opened is a plain file (described in `info`); the descriptor is back in blocking mode.
int open_plain(const fs::path& path, int flags, struct stat& info, mode_t mode = 0) {
  Descriptor file{::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode)};
  // A link (ELOOP), or a FIFO or socket that nobody reads (ENXIO).
  if (file.fd < 0 && (errno == ELOOP || errno == ENXIO)) fail_not_plain(path);
  if (file.fd < 0) fail("Cannot open file", path, errno);
  if (::fstat(file.fd, &info) != 0) fail("Cannot open file", path, errno);
  if (!S_ISREG(info.st_mode)) fail_not_plain(path);
  ::fcntl(file.fd, F_SETFL, ::fcntl(file.fd, F_GETFL) & ~O_NONBLOCK);
  return std::exchange(file.fd, -1);
}

// Writes all of `content` unless `error` is set or a write fails (then `error` holds errno).
void write_fully(int fd, std::string_view content, int& error) {
  for (std::size_t written = 0; error == 0 && written < content.size();) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else written += static_cast<std::size_t>(n);
  }
}

}  // namespace

void write_new_file_synced(const fs::path& path, std::string_view content, std::optional<fs::perms> mode) {
  const mode_t bits = mode ? static_cast<mode_t>(*mode) : 0666;
  // O_EXCL: a file of our own, never one that is there already; with O_NOFOLLOW not even a
  // dangling link is followed to create a file elsewhere.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, bits);
  if (fd < 0) fail("Cannot create file", path, errno);
  int error = 0;
  // The umask narrows a new file's mode: set it outright.
  if (mode && ::fchmod(fd, bits) != 0) error = errno;
  write_fully(fd, content, error);
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());  // a full disk must not leave an empty file behind
    fail("Cannot write file", path, error);
  }
}

void replace_file(const fs::path& source, const fs::path& target) {
  if (std::rename(source.c_str(), target.c_str()) != 0) {
    throw fs::filesystem_error("Cannot replace file", source, target, std::error_code(errno, std::generic_category()));
  }
}

bool is_plain_file(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string read_private_file(const fs::path& path, fs::perms mode) {
  struct stat info {};
  Descriptor file{open_plain(path, O_RDONLY, info)};
  const mode_t allowed = static_cast<mode_t>(mode);
  if ((info.st_mode & 07777 & ~allowed) != 0) ::fchmod(file.fd, info.st_mode & 07777 & allowed);

  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[1 << 16];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("Cannot read file", path, errno);
    if (n == 0) return content;
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

std::FILE* open_plain_file_for_append(const fs::path& path) {
  struct stat info {};
  const int fd = open_plain(path, O_WRONLY | O_APPEND | O_CREAT, info, 0666);
  std::FILE* stream = ::fdopen(fd, "ab");
  if (!stream) {
    const int error = errno;
    ::close(fd);
    fail("Cannot open file", path, error);
  }
  return stream;
}

void restrict_folder(const fs::path& folder, fs::perms mode) {
  Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  struct stat info {};
  if (directory.fd < 0 || ::fstat(directory.fd, &info) != 0) return;
  const mode_t allowed = static_cast<mode_t>(mode);
  if ((info.st_mode & 07777 & ~allowed) != 0) ::fchmod(directory.fd, info.st_mode & 07777 & allowed);
}

bool is_link(const fs::path& path) {
  std::error_code ignored;
  return fs::is_symlink(fs::symlink_status(path, ignored));
}

bool remove_link(const fs::path& path) { return ::unlink(path.c_str()) == 0; }

std::string native_line_endings(std::string_view text) { return std::string(text); }

}  // namespace quorvane::platform
