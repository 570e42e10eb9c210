// Our command lines, read back by Windows' own parser (CommandLineToArgvW), which the C runtime
// and PowerShell follow.
#include "quorvane/platform/powershell.h"
#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows_shell.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

namespace platform = quorvane::platform;

namespace {

// The arguments after the program name, as Windows splits `command_line`.
std::vector<std::string> split_by_windows(const std::string& command_line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(platform::widen(command_line).c_str(), &count);
  std::vector<std::string> arguments;
  for (int i = 1; i < count; ++i) arguments.push_back(platform::narrow(argv[i]));
  LocalFree(argv);
  return arguments;
}

const std::vector<std::string> kTrickyArguments{
    "plain", "two words", "", "tab\tinside", "\"quoted\"", "ends with \\", "C:\\Program Files\\Quorvane\\",
    "a\\\\\"b", "\\\\server\\share", "节点 配置", "نام کاربر", "--resume-connect", "-c", "\\\\.\\pipe\\quorvane-config-1-2"};

TEST(WindowsCommandLine, EveryArgumentComesBackAsWritten) {
  std::vector<std::string> command{"C:\\Quorvane\\sing-box.exe"};
  command.insert(command.end(), kTrickyArguments.begin(), kTrickyArguments.end());
  EXPECT_EQ(split_by_windows(platform::windows_command_line(command)), kTrickyArguments);
  EXPECT_EQ(split_by_windows("Quorvane.exe " + platform::shell_parameters(kTrickyArguments)), kTrickyArguments);
  EXPECT_EQ(split_by_windows("Quorvane.exe " + platform::shell_parameters({})), std::vector<std::string>{});
}

TEST(WindowsCommandLine, PowerShellScriptsArriveWhole) {
  const std::vector<std::string> roots{"C:\\Users\\O'Brien \"Jr\"\\AppData\\Local\\Quorvane", "D:\\程序\\Quorvane\\"};
  for (const std::string& script : {platform::_script(platform::STOP_ACTION, 4242, roots),
                                    platform::_script(platform::PROBE_ACTION, 4242, roots),
                                    platform::removal_script(roots[0])}) {
    const std::vector<std::string> arguments = platform::powershell_arguments(script);
    const std::vector<std::string> after_program(arguments.begin() + 1, arguments.end());
    EXPECT_EQ(split_by_windows(platform::shell_parameters(arguments)), after_program);
    EXPECT_EQ(split_by_windows(platform::windows_command_line(arguments)), after_program);
    EXPECT_EQ(after_program.back(), script);
  }
}

}  // namespace
