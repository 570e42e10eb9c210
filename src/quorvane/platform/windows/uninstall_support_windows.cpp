/*
 * Carries out the uninstaller's process and folder work by running PowerShell scripts. Each
 * operation builds a script from its paths and hands it to run_powershell, which starts a hidden
 * process, collects its standard output through a pipe and returns that with the exit code.
 * Failing to start PowerShell or to set up the pipe throws from all three operations, whereas a
 * script's own exit code matters to the probe alone. Calls block until PowerShell has ended.
 */
#include "quorvane/platform/windows/uninstall_support_windows.h"

#include "quorvane/platform/powershell.h"
#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows/win_support.h"
#include "quorvane/platform/windows_shell.h"
#include "quorvane/util/qt_text.h"

#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

struct PowerShellRun {
  DWORD exit_code = 0;
  std::string output;
};

// Runs `powershell` on `script` without a window and waits for it without a time limit; its
// error output is not kept.
PowerShellRun run_powershell(const fs::path& powershell, std::string_view script) {
  std::vector<std::string> arguments = powershell_arguments(script);
  // The command line names the same program that CreateProcessW is given by path below.
  arguments.front() = util::path_text(powershell);
  std::wstring command_line = widen(shell_parameters(arguments));
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) win::fail("CreatePipe");
  // Both ends are owned from here on, so a throw further down closes them.
  win::Handle reader(read_end);
  win::Handle writer(write_end);
  // The pipe was made with both ends inheritable, for the child's sake; the reading end is for
  // this process alone.
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  // Input and errors go to the null device: a script that reads input finds its end at once, and
  // error text cannot mix with the output.
  win::Handle null_device(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, 0, nullptr));
  if (!null_device) win::fail("CreateFileW(NUL)");

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = null_device.get();
  startup.hStdOutput = writer.get();
  startup.hStdError = null_device.get();
  PROCESS_INFORMATION process{};
  // Handle inheritance must be on for the child to receive the three standard handles. The command
  // line is passed as a writable buffer because CreateProcessW may modify it.
  if (!CreateProcessW(powershell.c_str(), command_line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                      &startup, &process)) {
    win::fail("Cannot start " + util::path_text(powershell));
  }
  win::Handle process_handle(process.hProcess);
  win::Handle thread_handle(process.hThread);
  // The child holds its own copy of the writing end. While this one stayed open, ReadFile would
  // never report the end of the pipe and the loop below would not finish.
  writer.reset();

  PowerShellRun run;
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(reader.get(), buffer, sizeof buffer, &read, nullptr) && read > 0) run.output.append(buffer, read);
  // Waiting comes after the output is drained: a child blocked on a full pipe would never exit.
  WaitForSingleObject(process_handle.get(), INFINITE);
  if (!GetExitCodeProcess(process_handle.get(), &run.exit_code)) win::fail("GetExitCodeProcess");
  return run;
}

std::vector<std::string> root_texts(const std::vector<fs::path>& roots) {
  std::vector<std::string> texts;
  for (const auto& root : roots) texts.push_back(util::path_text(root));
  return texts;
}

// The stop and the removal suppress their own errors, so only the probe reads PowerShell's
// exit status: a probe that failed must not pass for one that found nothing.
class PowerShellUninstallSupport : public UninstallSupport {
 public:
  explicit PowerShellUninstallSupport(fs::path powershell) : powershell_(std::move(powershell)) {}

  void stop_program_processes(const std::vector<fs::path>& roots, ProcessId except) override {
    run_powershell(powershell_, _script(STOP_ACTION, except, root_texts(roots)));
  }

  // True when the query lists at least one process. A nonzero exit code throws instead of
  // answering, so the caller cannot take a failed query for "none left".
  bool program_processes_remain(const std::vector<fs::path>& roots, ProcessId except) override {
    PowerShellRun probe = run_powershell(powershell_, _script(PROBE_ACTION, except, root_texts(roots)));
    if (probe.exit_code != 0) {
      throw std::runtime_error("PowerShell's process query ended with exit code " + std::to_string(probe.exit_code));
    }
    return count_process_id_lines(probe.output) > 0;
  }

  void remove_folder_forcefully(const fs::path& folder) override {
    run_powershell(powershell_, removal_script(util::path_text(folder)));
  }

 private:
  fs::path powershell_;
};

}  // namespace

ProcessId current_process_id() { return static_cast<ProcessId>(GetCurrentProcessId()); }

std::unique_ptr<UninstallSupport> powershell_uninstall_support(const fs::path& powershell) {
  return std::make_unique<PowerShellUninstallSupport>(powershell);
}

std::unique_ptr<UninstallSupport> host_uninstall_support() {
  return powershell_uninstall_support(win::system_program(win::kPowerShell));
}

}  // namespace quorvane::platform
