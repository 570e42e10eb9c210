// window_check <program> <ready file> <go file> [argument...]: starts <program> with the
// arguments, waits until it shows a visible top-level window titled "Quorvane", reports its
// size and creates <ready file>; once <go file> exists (or after a minute) it lists every module
// the program has loaded that lies neither in the program's folder nor in the Windows folder,
// asks the window to close, as the title bar's close button does, and waits for the program to
// end. Exits with 0 when the program showed its window, loaded nothing from elsewhere (a Qt, a
// runtime or a plug-in of the build machine) and then ended by itself with exit code 0. Prints
// each plug-in it loaded from its folder ("plug-in: tls\qschannelbackend.dll").
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <cstdio>
#include <algorithm>
#include <cwctype>
#include <string>
#include <vector>

namespace {

struct Search {
  DWORD pid;
  HWND found;
};

BOOL CALLBACK visit(HWND window, LPARAM context) {
  auto* search = reinterpret_cast<Search*>(context);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (owner == search->pid && IsWindowVisible(window) && std::wstring(title) == L"Quorvane") {
    search->found = window;
    return FALSE;
  }
  return TRUE;
}

bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The full path of a file, lower-cased, for a comparison of folders.
std::wstring folded(const std::wstring& path) {
  std::wstring full(MAX_PATH * 4, L'\0');
  full.resize(GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr));
  for (auto& c : full) c = static_cast<wchar_t>(std::towlower(c));
  return full;
}

bool lies_in(const std::wstring& file, const std::wstring& folder) {
  const std::wstring prefix = folded(folder) + L"\\";
  return folded(file).compare(0, prefix.size(), prefix) == 0;
}

// The modules of `process` that lie outside `program_folder` and the Windows folder.
std::vector<std::wstring> foreign_modules(HANDLE process, const std::wstring& program_folder) {
  std::wstring windows(MAX_PATH, L'\0');
  windows.resize(GetWindowsDirectoryW(windows.data(), MAX_PATH));
  std::vector<HMODULE> modules(1024);
  DWORD needed = 0;
  if (!EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed,
                            LIST_MODULES_ALL)) {
    return {L"(the program's modules cannot be listed)"};
  }
  modules.resize(needed / sizeof(HMODULE));
  std::vector<std::wstring> foreign;
  for (HMODULE module : modules) {
    std::wstring name(MAX_PATH * 4, L'\0');
    name.resize(GetModuleFileNameExW(process, module, name.data(), static_cast<DWORD>(name.size())));
    if (!lies_in(name, program_folder) && !lies_in(name, windows)) foreign.push_back(name);
    const std::wstring relative = name.substr(std::min(name.size(), program_folder.size() + 1));
    if (lies_in(name, program_folder) && relative.find_first_of(L"\\/") != std::wstring::npos) {
      std::printf("plug-in: %ls\n", relative.c_str());
    }
  }
  return foreign;
}

}  // namespace

int main() {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (count < 4) return 2;
  const std::wstring program = argv[1], ready = argv[2], go = argv[3];
  std::wstring command = L"\"" + program + L"\"";
  for (int i = 4; i < count; ++i) command += L" \"" + std::wstring(argv[i]) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child)) {
    std::printf("cannot start the program: error %lu\n", GetLastError());
    return 1;
  }
  Search search{child.dwProcessId, nullptr};
  for (int i = 0; i < 1200 && !search.found; ++i) {
    if (WaitForSingleObject(child.hProcess, 100) == WAIT_OBJECT_0) break;
    EnumWindows(visit, reinterpret_cast<LPARAM>(&search));
  }
  DWORD code = 0;
  if (!search.found) {
    GetExitCodeProcess(child.hProcess, &code);
    std::printf("no window titled \"Quorvane\" appeared; the program's state: %lu\n", code);
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  RECT frame{};
  GetWindowRect(search.found, &frame);
  std::printf("window \"Quorvane\" shown, %ld x %ld\n", frame.right - frame.left, frame.bottom - frame.top);
  std::fflush(stdout);
  CloseHandle(CreateFileW(ready.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  for (int i = 0; i < 600 && !exists(go); ++i) Sleep(100);

  const std::wstring program_folder = program.substr(0, program.find_last_of(L"\\/"));
  const std::vector<std::wstring> foreign = foreign_modules(child.hProcess, program_folder);
  for (const auto& module : foreign) std::printf("loaded from outside the program's folder: %ls\n", module.c_str());

  PostMessageW(search.found, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) {
    std::printf("the program did not end within a minute of closing its window\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  GetExitCodeProcess(child.hProcess, &code);
  std::printf("the program ended with exit code %lu\n", code);
  return code == 0 && foreign.empty() ? 0 : 1;
}
