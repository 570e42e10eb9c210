#pragma once

// Makes `link` a link to the folder `target`, as a user may: a symbolic link on Linux; on Windows
// a junction, which needs no privilege, or, under Wine, which makes no junctions, a symbolic
// link of the host's file system, which Wine presents as a reparse point as Windows does a
// junction (but cannot remove: Wine takes it for the folder it points to).

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <cstring>
#include <string>
#endif

namespace quorvane::testing {

#ifdef _WIN32
namespace folder_link_detail {

// FSCTL_SET_REPARSE_POINT with a mount-point (junction) buffer on the empty folder `link`.
inline bool make_junction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!CreateDirectoryW(link.c_str(), nullptr)) return false;
  HANDLE folder = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const std::wstring print = std::filesystem::absolute(target).wstring();
  const std::size_t names = (substitute.size() + 1 + print.size() + 1) * sizeof(wchar_t);
  std::string buffer(16 + names, '\0');
  auto put = [&buffer](std::size_t at, auto value) { std::memcpy(buffer.data() + at, &value, sizeof value); };
  put(0, static_cast<DWORD>(IO_REPARSE_TAG_MOUNT_POINT));
  put(4, static_cast<WORD>(buffer.size() - 8));
  put(8, static_cast<WORD>(0));
  put(10, static_cast<WORD>(substitute.size() * sizeof(wchar_t)));
  put(12, static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t)));
  put(14, static_cast<WORD>(print.size() * sizeof(wchar_t)));
  std::memcpy(buffer.data() + 16, substitute.c_str(), (substitute.size() + 1) * sizeof(wchar_t));
  std::memcpy(buffer.data() + 16 + (substitute.size() + 1) * sizeof(wchar_t), print.c_str(),
              (print.size() + 1) * sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(folder, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  CloseHandle(folder);
  if (!made) RemoveDirectoryW(link.c_str());
  return made;
}

// Under Wine: the host's ln, which Wine runs as it is, with the host's names of both paths.
inline bool make_host_symlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  using UnixName = char*(CDECL*)(LPCWSTR);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (!unix_name) return false;
  auto host = [unix_name](const std::filesystem::path& path) {
    char* name = unix_name(std::filesystem::absolute(path).c_str());
    std::wstring text = name ? std::wstring(name, name + std::strlen(name)) : std::wstring();
    if (name) HeapFree(GetProcessHeap(), 0, name);
    return text;
  };
  const std::wstring host_link = host(link.parent_path()) + L"/" + link.filename().wstring();
  std::wstring command = L"ln -s \"" + host(target) + L"\" \"" + host_link + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(L"Z:\\bin\\ln", command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  // Wine does not wait for a host program's end: wait for the link itself.
  for (int i = 0; i < 200; ++i) {
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return true;
    Sleep(50);
  }
  return false;
}

}  // namespace folder_link_detail
#endif

enum class FolderLink { None, Removable, WineHostLink };

inline FolderLink make_folder_link(const std::filesystem::path& link, const std::filesystem::path& target) {
#ifdef _WIN32
  if (folder_link_detail::make_junction(link, target)) return FolderLink::Removable;
  return folder_link_detail::make_host_symlink(link, target) ? FolderLink::WineHostLink : FolderLink::None;
#else
  std::error_code error;
  std::filesystem::create_directory_symlink(target, link, error);
  return error ? FolderLink::None : FolderLink::Removable;
#endif
}

}  // namespace quorvane::testing
