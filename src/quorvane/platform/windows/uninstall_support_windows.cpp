#include "quorvane/platform/uninstall_support.h"

#include "quorvane/platform/powershell.h"
#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows_shell.h"
#include "quorvane/util/qt_text.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

struct Handle {
  HANDLE value = nullptr;
  ~Handle() {
    if (value && value != INVALID_HANDLE_VALUE) CloseHandle(value);
  }
};

[[noreturn]] void fail(const char* what) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// Runs PowerShell on `script` without a window and waits for it without a time limit; answers
// its standard output. Its exit status and error output are not looked at.
std::string run_powershell(std::string_view script) {
  // "powershell" is found by the system's usual search for executables.
  std::wstring command_line = widen(shell_parameters(powershell_arguments(script)));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle read_end, write_end;
  if (!CreatePipe(&read_end.value, &write_end.value, &inheritable, 0)) fail("CreatePipe");
  SetHandleInformation(read_end.value, HANDLE_FLAG_INHERIT, 0);
  Handle null_device{CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                 OPEN_EXISTING, 0, nullptr)};
  if (null_device.value == INVALID_HANDLE_VALUE) fail("CreateFileW(NUL)");

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.value;
  startup.hStdOutput = write_end.value;
  startup.hStdError = null_device.value;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    fail("Cannot start powershell");
  }
  Handle process_handle{process.hProcess}, thread_handle{process.hThread};
  CloseHandle(write_end.value);
  write_end.value = nullptr;

  std::string output;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(read_end.value, buffer, sizeof buffer, &read, nullptr) && read > 0) output.append(buffer, read);
  WaitForSingleObject(process_handle.value, INFINITE);
  return output;
}

std::vector<std::string> root_texts(const std::vector<fs::path>& roots) {
  std::vector<std::string> texts;
  for (const auto& root : roots) texts.push_back(util::path_text(root));
  return texts;
}

class PowerShellUninstallSupport : public UninstallSupport {
 public:
  void stop_program_processes(const std::vector<fs::path>& roots, ProcessId except) override {
    run_powershell(_script(STOP_ACTION, except, root_texts(roots)));
  }

  bool program_processes_remain(const std::vector<fs::path>& roots, ProcessId except) override {
    return count_process_id_lines(run_powershell(_script(PROBE_ACTION, except, root_texts(roots)))) > 0;
  }

  void remove_folder_forcefully(const fs::path& folder) override {
    run_powershell(removal_script(util::path_text(folder)));
  }
};

}  // namespace

ProcessId current_process_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

std::unique_ptr<UninstallSupport> host_uninstall_support() { return std::make_unique<PowerShellUninstallSupport>(); }

}  // namespace quorvane::platform
