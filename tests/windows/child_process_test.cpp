// CreateProcess, the standard handles and the kill-on-close job, for real.
#include "quorvane/platform/child_process.h"
#include "quorvane/platform/tool_process.h"

#include "windows/windows_testing.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::platform::ChildProcess;
using quorvane::testing::process_ends;
using quorvane::testing::read_to_end;
using quorvane::testing::windows_tool;

namespace {

fs::path folder_of(const QTemporaryDir& dir) { return fs::path(dir.path().toStdU16String()); }

TEST(WindowsChildProcess, ArgumentsAndPathsArriveAsWritten) {
  // The program and its folder carry blanks and Chinese letters too: every path is wide.
  QTemporaryDir temp;
  const fs::path folder = folder_of(temp) / u8"节点 folder";
  fs::create_directories(folder);
  const fs::path program = folder / u8"探针 probe.exe";
  fs::copy_file(windows_tool("windows_probe"), program);

  const std::vector<std::string> arguments{
      "args",  "two words", "配置 文件", "", "tab\there", "quote\"inside", "trailing\\", "back\\\\slashes\\\"", "-D"};
  ChildProcess child(program, arguments, folder);
  fs::path seen = folder;
  seen.make_preferred();
  std::string expected = std::string(reinterpret_cast<const char*>(seen.u8string().c_str())) + "\n";
  for (std::size_t i = 1; i < arguments.size(); ++i) expected += arguments[i] + "\n";
  EXPECT_EQ(read_to_end(child.standard_output()), expected);
  EXPECT_TRUE(child.wait_for_exit(10s));
  EXPECT_EQ(read_to_end(child.standard_error()), "");
}

TEST(WindowsChildProcess, InheritsItsStandardHandlesAndNothingElse) {
  // An inheritable handle of ours stays ours: the child gets its three standard handles only.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  QTemporaryDir temp;
  ChildProcess child(windows_tool("windows_probe"),
                     {"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))}, folder_of(temp));
  EXPECT_EQ(read_to_end(child.standard_output()), "not inherited");
  EXPECT_TRUE(child.wait_for_exit(10s));
  CloseHandle(event);
}

TEST(WindowsChildProcess, KillEndsTheChildAndAMissingProgramIsAnError) {
  QTemporaryDir temp;
  ChildProcess child(windows_tool("windows_probe"), {"wait"}, folder_of(temp));
  EXPECT_FALSE(child.wait_for_exit(100ms));
  child.kill();
  EXPECT_TRUE(child.wait_for_exit(10s));
  EXPECT_EQ(read_to_end(child.standard_output()), "");
  child.kill();  // ended already: nothing happens

  try {
    ChildProcess missing(folder_of(temp) / "missing.exe", {}, folder_of(temp));
    FAIL() << "started a missing program";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ERROR_FILE_NOT_FOUND);
  }
}

// Starts windows_probe in `mode` ("hold" or "hold-tool"): it starts a waiting grandchild in its
// own kill-on-close job and prints its id. The holder is started here without a job of ours, so
// that only its own job holds the grandchild; killing the holder outright closes that job, and
// Windows must end the grandchild.
void expect_grandchild_dies_with_holder(const wchar_t* mode) {
  QTemporaryDir temp;
  std::wstring command = L"\"" + windows_tool("windows_probe").wstring() + L"\" " + mode + L" \"" +
                         windows_tool("windows_probe").wstring() + L"\"";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  startup.hStdError = write_end;
  PROCESS_INFORMATION holder{};
  ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                             folder_of(temp).c_str(), &startup, &holder));
  CloseHandle(write_end);
  std::string line;
  char c = 0;
  DWORD read = 0;
  while (ReadFile(read_end, &c, 1, &read, nullptr) && read == 1 && c != '\n') line += c;
  CloseHandle(read_end);
  ASSERT_FALSE(line.empty());
  const std::int64_t grandchild = std::stoll(line);
  EXPECT_FALSE(process_ends(grandchild, 200ms));

  TerminateProcess(holder.hProcess, 1);
  WaitForSingleObject(holder.hProcess, 10000);
  CloseHandle(holder.hThread);
  CloseHandle(holder.hProcess);
  EXPECT_TRUE(process_ends(grandchild, 10s));
}

TEST(WindowsChildProcess, AChildEndsWhenTheProgramThatStartedItDies) { expect_grandchild_dies_with_holder(L"hold"); }

// The speed-test tool is a QProcess: it joins the same job, created suspended so that none of it
// runs outside, and is then let run.
TEST(WindowsChildProcess, AToolRunsAndEndsWhenTheProgramThatStartedItDies) {
  QProcess tool;
  quorvane::platform::prepare_tool_process(tool);
  tool.start(QString::fromStdWString(windows_tool("windows_probe").wstring()), {"args", "ran"});
  quorvane::platform::tool_process_started(tool);
  ASSERT_TRUE(tool.waitForFinished(10000));
  EXPECT_TRUE(tool.readAllStandardOutput().endsWith("\nran\n"));

  expect_grandchild_dies_with_holder(L"hold-tool");
}

}  // namespace
