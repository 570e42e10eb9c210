#include "quorvane/platform/files.h"

#include <windows.h>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {
[[noreturn]] void fail(const char* what, const fs::path& path, DWORD error) {
  throw fs::filesystem_error(what, path, std::error_code(static_cast<int>(error), std::system_category()));
}
}  // namespace

// Windows files carry no mode bits; the folder's access list governs them.
void write_file_synced(const fs::path& path, std::string_view content, std::optional<fs::perms>) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("Cannot open file for writing", path, GetLastError());
  DWORD error = ERROR_SUCCESS;
  for (std::size_t written = 0; error == ERROR_SUCCESS && written < content.size();) {
    const DWORD chunk = static_cast<DWORD>((std::min)(content.size() - written, std::size_t{1} << 30));
    DWORD done = 0;
    if (!WriteFile(file, content.data() + written, chunk, &done, nullptr)) error = GetLastError();
    written += done;
  }
  if (error == ERROR_SUCCESS && !FlushFileBuffers(file)) error = GetLastError();
  CloseHandle(file);
  if (error != ERROR_SUCCESS) fail("Cannot write file", path, error);
}

void replace_file(const fs::path& source, const fs::path& target) {
  if (!MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    throw fs::filesystem_error("Cannot replace file", source, target,
                               std::error_code(static_cast<int>(GetLastError()), std::system_category()));
  }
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
