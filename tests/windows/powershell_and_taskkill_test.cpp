// The commands the Windows backends run: taskkill for real, PowerShell where there is a real one,
// and the uninstall probe's reading of a PowerShell that fails.
#include "quorvane/platform/child_process.h"
#include "quorvane/platform/named_processes.h"
#include "quorvane/platform/run_command.h"
#include "quorvane/platform/windows/uninstall_support_windows.h"
#include "quorvane/platform/windows/win_support.h"
#include "quorvane/util/qt_text.h"
#include "support/scoped_env.h"
#include "windows/windows_testing.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::platform::ChildProcess;
using quorvane::platform::host_named_processes;
using quorvane::platform::powershell_uninstall_support;
using quorvane::testing::process_ends;
using quorvane::testing::read_to_end;
using quorvane::testing::ScopedEnv;
using quorvane::testing::windows_tool;

namespace {

// Why PowerShell cannot be tested here, or nothing when it runs scripts. Wine's powershell.exe
// is a stub that prints nothing.
std::optional<std::string> no_real_powershell() {
  try {
    auto result = quorvane::platform::run_command(
        quorvane::util::path_text(quorvane::platform::win::system_program(quorvane::platform::win::kPowerShell)),
        {"-NoProfile", "-Command", "Write-Output (6*7)"}, 60s);
    if (result.standard_output.find("42") != std::string::npos) return std::nullopt;
    return "powershell.exe runs no script here (Wine's is a stub)";
  } catch (const std::exception& error) {
    return std::string("no powershell.exe: ") + error.what();
  }
}

TEST(WindowsNamedProcesses, TaskkillEndsAProcessAndReportsOneThatIsGone) {
  QTemporaryDir temp;
  ChildProcess child(windows_tool("windows_probe"), {"wait"}, fs::path(temp.path().toStdU16String()));
  auto processes = host_named_processes();
  auto ended = processes->end_process(child.pid());
  EXPECT_EQ(ended.exit_code, 0) << ended.standard_error;
  EXPECT_TRUE(child.wait_for_exit(10s));

  // Process ids are multiples of four: no process has this one.
  auto gone = processes->end_process(99999);
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_NE(gone.standard_error + gone.standard_output, "");
}

TEST(WindowsNamedProcesses, QueryFindsAProgramByName) {
  if (auto reason = no_real_powershell()) GTEST_SKIP() << *reason;
  QTemporaryDir temp;
  const fs::path program = fs::path(temp.path().toStdU16String()) / "v2rayN.exe";
  fs::copy_file(windows_tool("windows_probe"), program);
  ChildProcess child(program, {"wait"}, program.parent_path());
  auto result = host_named_processes()->query({"v2rayN", "sing-box"});
  EXPECT_NE(result.standard_output.find("\"Id\":" + std::to_string(child.pid())), std::string::npos)
      << result.standard_output;
  child.kill();
}

// Programs started by a bare name are looked for in the program's folder and the current folder
// before the system's. The uninstall options and a TUN connect run elevated: a powershell.exe or
// taskkill.exe that anybody put in either folder must never be what runs.
TEST(WindowsSystemTools, NeverOnesPlantedBesideTheProgramOrInTheCurrentFolder) {
  QTemporaryDir temp;
  const fs::path root(temp.path().toStdU16String());
  const fs::path program_folder = root / "program";
  const fs::path current_folder = root / "current";
  std::vector<fs::path> planted;
  for (const fs::path& folder : {program_folder, current_folder}) {
    fs::create_directories(folder);
    for (const char* name : {"powershell.exe", "taskkill.exe"}) {
      fs::copy_file(windows_tool("planted_tool"), folder / name);
      planted.push_back(folder / name);
    }
  }
  fs::copy_file(windows_tool("windows_probe"), program_folder / "Quorvane.exe");

  ScopedEnv env;
  env.set("QUORVANE_RUNTIME_ROOT", (root / "runtime").string());
  ChildProcess run(program_folder / "Quorvane.exe", {"system-tools"}, current_folder);
  const std::string kill_exit = read_to_end(run.standard_output());
  EXPECT_TRUE(run.wait_for_exit(120s));
  for (const fs::path& tool : planted) {
    EXPECT_FALSE(fs::exists(tool.wstring() + L".ran")) << tool.string() << " was started";
  }
  // The system's taskkill ran: it refuses a process id that no process has.
  EXPECT_NE(kill_exit, "0\n");
  EXPECT_FALSE(kill_exit.empty());
}

TEST(WindowsUninstallSupport, AProbeThroughAFailingPowerShellCannotTell) {
  QTemporaryDir temp;
  const fs::path root(temp.path().toStdU16String());
  auto support = powershell_uninstall_support(windows_tool("broken_powershell"));
  // The stop and the removal suppress their own errors; only the probe reads the exit status.
  EXPECT_NO_THROW(support->stop_program_processes({root}, 1));
  EXPECT_NO_THROW(support->remove_folder_forcefully(root / "runtime"));
  try {
    support->program_processes_remain({root}, 1);
    FAIL() << "a failed probe answered";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "PowerShell's process query ended with exit code 1");
  }
}

TEST(WindowsUninstallSupport, ProbesAndStopsTheProgramsProcesses) {
  if (auto reason = no_real_powershell()) GTEST_SKIP() << *reason;
  QTemporaryDir temp;
  const fs::path install = fs::path(temp.path().toStdU16String()) / "O'Brien install";
  fs::create_directories(install);
  fs::copy_file(windows_tool("windows_probe"), install / "sing-box.exe");
  ChildProcess child(install / "sing-box.exe", {"wait"}, install);
  auto support = quorvane::platform::host_uninstall_support();
  EXPECT_TRUE(support->program_processes_remain({install}, 0));
  support->stop_program_processes({install}, 0);
  EXPECT_TRUE(child.wait_for_exit(10s));
  EXPECT_FALSE(support->program_processes_remain({install}, 0));
}

}  // namespace
