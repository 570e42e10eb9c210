#include "quorvane/platform/files.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
  // An existing file is reported as such on every C++ runtime, so that callers can tell it apart.
  const std::error_code code = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS
                                   ? std::make_error_code(std::errc::file_exists)
                                   : std::error_code(static_cast<int>(error), std::system_category());
  throw fs::filesystem_error(what, path, code);
}

[[noreturn]] void fail_not_plain(const fs::path& path) {
  throw NotAPlainFile("Not a plain file", path, std::make_error_code(std::errc::invalid_argument));
}

// Refuses, through the handle of a file opened as itself, a link, a folder and anything that
// is no file on a disk.
void check_plain(HANDLE file, const fs::path& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) fail("Cannot read file", path, GetLastError());
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      GetFileType(file) != FILE_TYPE_DISK) {
    fail_not_plain(path);
  }
}

// Closes the handle on every way out.
struct Handle {
  HANDLE value;
  ~Handle() {
    if (value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

}  // namespace

// Windows files carry no mode bits; the folder's access list governs them.
void write_new_file_synced(const fs::path& path, std::string_view content, std::optional<fs::perms>) {
  // CREATE_NEW fails on anything already there, a link included, and never follows it.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("Cannot create file", path, GetLastError());
  DWORD error = ERROR_SUCCESS;
  for (std::size_t written = 0; error == ERROR_SUCCESS && written < content.size();) {
    const DWORD chunk = static_cast<DWORD>((std::min)(content.size() - written, std::size_t{1} << 30));
    DWORD done = 0;
    if (!WriteFile(file, content.data() + written, chunk, &done, nullptr)) error = GetLastError();
    written += done;
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (error != ERROR_SUCCESS) {
    DeleteFileW(path.c_str());  // a full disk must not leave an empty file behind
    fail("Cannot write file", path, error);
  }
}

void replace_file(const fs::path& source, const fs::path& target) {
  // A target that another writer is replacing at this moment, or that a reader has open without
  // sharing its deletion, refuses the move for that moment only: try again for a while.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION && error != ERROR_LOCK_VIOLATION) break;
    Sleep(20);
  }
  throw fs::filesystem_error("Cannot replace file", source, target,
                             std::error_code(static_cast<int>(error), std::system_category()));
}

bool is_plain_file(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

std::string read_private_file(const fs::path& path, fs::perms) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, which is then refused below.
  // Shared for writing and deleting too, so that a save may replace the file while it is read.
  // A folder refuses to open as access denied as well: that one is no moment's refusal.
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) fail_not_plain(path);
  // A file in the moment a replacement takes its name refuses to open: try again for a while.
  const DWORD sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  Handle file{INVALID_HANDLE_VALUE};
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < 100 && file.value == INVALID_HANDLE_VALUE; ++attempt) {
    file.value = CreateFileW(path.c_str(), GENERIC_READ, sharing, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file.value != INVALID_HANDLE_VALUE) break;
    error = GetLastError();
    if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) break;
    Sleep(20);
  }
  if (file.value == INVALID_HANDLE_VALUE) fail("Cannot open file", path, error);
  check_plain(file.value, path);
  std::string content;
  char buffer[1 << 16];
  while (true) {
    DWORD done = 0;
    if (!ReadFile(file.value, buffer, sizeof(buffer), &done, nullptr)) fail("Cannot read file", path, GetLastError());
    if (done == 0) return content;
    content.append(buffer, done);
  }
}

std::FILE* open_plain_file_for_append(const fs::path& path) {
  // The link itself, were there one, is opened, and then refused.
  Handle file{CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (file.value == INVALID_HANDLE_VALUE) fail("Cannot open file", path, GetLastError());
  check_plain(file.value, path);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.value), _O_APPEND | _O_BINARY);
  if (fd < 0) fail("Cannot open file", path, ERROR_TOO_MANY_OPEN_FILES);
  file.value = INVALID_HANDLE_VALUE;  // the descriptor has it now
  std::FILE* stream = _fdopen(fd, "ab");
  if (!stream) {
    _close(fd);
    fail("Cannot open file", path, ERROR_TOO_MANY_OPEN_FILES);
  }
  return stream;
}

// The runtime folder lies in the user's own local application data, which the user's access
// list already keeps private.
void restrict_folder(const fs::path&, fs::perms) {}

// The C++ runtime's file status sees a junction or a directory link as the folder it points to;
// the attributes of the entry itself tell.
bool is_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// Both calls act on the link itself: a folder link (whatever it points to, or nothing) goes with
// RemoveDirectoryW, a file link with DeleteFileW.
bool remove_link(const fs::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? RemoveDirectoryW(path.c_str()) != FALSE
                                                       : DeleteFileW(path.c_str()) != FALSE;
}

std::string native_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

}  // namespace quorvane::platform
