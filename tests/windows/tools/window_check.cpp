// window_check <program> <ready file> <go file> [argument...]: starts <program> with the
// arguments, waits until it shows a
// visible top-level window titled "Quorvane", reports its size and creates <ready file>; once
// <go file> exists (or after a minute) it asks the window to close, as the title bar's close
// button does, and waits for the program to end. Exits with 0 when the program showed its
// window and then ended by itself with exit code 0.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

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

  PostMessageW(search.found, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(child.hProcess, 60000) != WAIT_OBJECT_0) {
    std::printf("the program did not end within a minute of closing its window\n");
    TerminateProcess(child.hProcess, 1);
    return 1;
  }
  GetExitCodeProcess(child.hProcess, &code);
  std::printf("the program ended with exit code %lu\n", code);
  return code == 0 ? 0 : 1;
}
