// The configuration's named pipe, with real clients.
#include "quorvane/platform/config_pipe.h"

#include "quorvane/platform/child_process.h"
#include "quorvane/platform/windows/wide_text.h"
#include "windows/windows_testing.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::platform::ChildProcess;
using quorvane::platform::ConfigPipe;
using quorvane::platform::widen;
using quorvane::testing::read_to_end;
using quorvane::testing::windows_tool;

namespace {

// The process id keeps test programs that run side by side apart, and the tick count separates one
// run from the next. Two calls with the same `what` within one tick return the same name, so each
// test passes a word of its own.
std::string unique_name(const char* what) {
  return std::string("quorvane-test-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
         std::to_string(GetTickCount64());
}

// A payload well over the pipe's 64 KiB buffers, with letters of several scripts.
std::string large_payload() {
  // The loop stops at the first line that reaches 204800 bytes, more than three full buffers, so
  // the payload cannot be delivered without a client that keeps reading.
  std::string text = "{\n";
  while (text.size() < 200 * 1024) text += "  \"节点\": \"nœud ۱۲۳\",\n";
  return text + "}\n";
}

class WindowsConfigPipe : public ::testing::Test {
 protected:
  QTemporaryDir temp;
  // Initialised from `temp`, so it must stay declared after it.
  fs::path folder{temp.path().toStdU16String()};

  std::unique_ptr<ChildProcess> start_reader(const ConfigPipe& pipe) {
    return std::make_unique<ChildProcess>(windows_tool("windows_probe"), std::vector<std::string>{"read", pipe.name()},
                                          folder);
  }
};

TEST_F(WindowsConfigPipe, TheReaderGetsALargePayloadWhole) {
  const std::string payload = large_payload();
  ConfigPipe pipe(unique_name("large"), payload);
  EXPECT_EQ(pipe.name().rfind("\\\\.\\pipe\\quorvane-test-large-", 0), 0u);
  auto reader = start_reader(pipe);
  pipe.serve(reader->pid());
  // The output is drained before the wait for the exit: a child with this much to write can block
  // until somebody reads, and would then not end in time.
  EXPECT_EQ(read_to_end(reader->standard_output()), payload);
  EXPECT_TRUE(reader->wait_for_exit(10s));
}

TEST_F(WindowsConfigPipe, AClientThatComesFirstGetsNothing) {
  const std::string payload = "{\"secret\": true}";
  ConfigPipe pipe(unique_name("intruder"), payload);
  // Opened before the reader is started, so that this handle is sure to hold the pipe's one
  // instance.
  HANDLE intruder = CreateFileW(widen(pipe.name()).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(intruder, INVALID_HANDLE_VALUE);

  auto reader = start_reader(pipe);  // waits while the one instance is taken
  pipe.serve(reader->pid());
  EXPECT_EQ(read_to_end(reader->standard_output()), payload);

  char buffer[64];
  DWORD read = 0;
  // The client's handle is still open here, but a read through it must fail outright, with no byte
  // of the payload delivered.
  EXPECT_FALSE(ReadFile(intruder, buffer, sizeof buffer, &read, nullptr));
  EXPECT_EQ(read, 0u);
  CloseHandle(intruder);
}

TEST_F(WindowsConfigPipe, ASecondPipeOfTheSameNameIsRefused) {
  const std::string name = unique_name("twice");
  ConfigPipe first(name, "one");
  // `first` has to be alive at this point, since it is what holds the name.
  EXPECT_THROW(ConfigPipe(name, "two"), std::system_error);
}

TEST_F(WindowsConfigPipe, AnUnreadPipeEndsWithItsAttempt) {
  // Served to a reader that never comes: the pipe still ends at once, and its name is free.
  const std::string name = unique_name("unread");
  QElapsedTimer timer;
  timer.start();
  {
    // The inner scope puts the pipe's destructor inside the timed span and before the name is used
    // again. The payload exceeds the buffers, so an attempt that waited for a reader would show in
    // the elapsed time.
    ConfigPipe pipe(name, large_payload());
    pipe.serve(GetCurrentProcessId() + 4);
  }
  EXPECT_LT(timer.elapsed(), 5000);
  EXPECT_NO_THROW(ConfigPipe(name, "again"));
}

}  // namespace
