/*
 * Copies the last access and last write times from one path to another through Win32 handles,
 * leaving the target's creation time as it is.
 */
#include "quorvane/platform/file_times.h"

#include <windows.h>

#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// Call straight after the failing Win32 call, since another call in between could replace the last
// error. The code is captured before unwinding closes the handles.
[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(GetLastError()), std::system_category()));
}

// Closes a file handle when the scope ends.
struct FileHandle {
  HANDLE handle;
  ~FileHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};

}  // namespace

void copy_file_times(const fs::path& source, const fs::path& target) {
  // FILE_FLAG_BACKUP_SEMANTICS lets CreateFileW open a folder as well as a file. Full sharing
  // tolerates other openers that read, write or delete.
  FileHandle from{CreateFileW(source.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (from.handle == INVALID_HANDLE_VALUE) fail("Cannot read file times", source);
  FILETIME accessed{};
  FILETIME modified{};
  if (!GetFileTime(from.handle, nullptr, &accessed, &modified)) fail("Cannot read file times", source);
  FileHandle to{CreateFileW(target.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
  if (to.handle == INVALID_HANDLE_VALUE) fail("Cannot set file times", target);
  if (!SetFileTime(to.handle, nullptr, &accessed, &modified)) fail("Cannot set file times", target);
}

}  // namespace quorvane::platform
