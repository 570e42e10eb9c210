/*
 * Starts real programs and serves real named pipes, then checks the result through /proc, stat and
 * what the children print. The ChildProcess tests cover start, output, interruption and end of a
 * child. The ConfigPipe tests build on them: a pipe is created first, a child gets its path as an
 * argument, and serve is then called with that child's pid. The waits for an exit or for sleep to
 * begin are bounded, so a broken child makes a test fail instead of hang there.
 */
#include "quorvane/platform/child_process.h"
#include "quorvane/platform/config_pipe.h"

#include "support/no_leftovers.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using quorvane::platform::ChildProcess;
using quorvane::platform::ConfigPipe;
using quorvane::platform::OutputStream;

// Registered during static initialisation, before the tests run. GoogleTest owns the environment,
// so nothing here deletes it.
static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new quorvane::testing::NoLeftovers);

namespace {

// A read of 0 bytes counts as the end. An interrupted read returns 0 too, so the text may be cut
// short if another thread interrupts the stream.
std::string read_to_end(OutputStream& stream) {
  std::string text;
  char buffer[4096];
  while (std::size_t count = stream.read(buffer, sizeof buffer)) text.append(buffer, count);
  return text;
}

// Gives an empty string when the link cannot be read, so a poll can go on and a comparison fails
// without an exception.
std::string link_target(const fs::path& link) {
  std::error_code error;
  return fs::read_symlink(link, error).string();
}

TEST(ChildProcess, RunsInItsFolderWithNothingButItsStandardStreams) {
  QTemporaryDir folder;
  ChildProcess child("/bin/sleep", {"30"}, folder.path().toStdString());
  fs::path proc = "/proc/" + std::to_string(child.pid());
  // The start returns once the child exists; on a busy machine it may still be on its way
  // through exec, and the new program opens its locale files before it settles into its sleep.
  // Its descriptors are looked at once it sleeps.
  const std::string sleep_program = fs::canonical("/bin/sleep").string();
  // The first field of /proc/<pid>/syscall is the number of the call the process is blocked in.
  // Either sleep call is accepted, because C libraries differ in which one they use.
  auto asleep = [&] {
    std::ifstream current_call(proc / "syscall");
    long number = -1;  // stays -1 while the child runs ("running")
    current_call >> number;
    return number == SYS_clock_nanosleep || number == SYS_nanosleep;
  };
  // Directory order is unspecified, so the names are sorted before they are compared.
  auto descriptors = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(proc / "fd")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> standard_streams{"0", "1", "2"};
  // Waits up to 500 times 10 ms, about 5 s. The program link is checked as well, because before
  // exec it still names this test program. Running out of time is no failure in itself; the
  // expectations below report it.
  for (int i = 0; i < 500 && (link_target(proc / "exe") != sleep_program || !asleep()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(link_target(proc / "cwd"), folder.path().toStdString());
  EXPECT_EQ(link_target(proc / "fd" / "0"), "/dev/null");
  // An exact match, so a descriptor inherited from this program would show up as an extra name.
  EXPECT_EQ(descriptors(), standard_streams);
  EXPECT_EQ(link_target(proc / "exe"), sleep_program);

  EXPECT_FALSE(child.has_exited());
  child.kill();
  // Five seconds is well short of the 30 s sleep, so success means that the kill ended the child.
  EXPECT_TRUE(child.wait_for_exit(std::chrono::seconds(5)));
  child.kill();  // an ended child: nothing happens
}

TEST(ChildProcess, ReadsBothOutputStreamsToTheirEnds) {
  QTemporaryDir folder;
  // The doubled backslash hands printf a backslash and an n, which it turns into the line break
  // expected below.
  ChildProcess child("/bin/sh", {"-c", "printf 'out\\nmore'; printf 'err' >&2"}, folder.path().toStdString());
  EXPECT_EQ(read_to_end(child.standard_output()), "out\nmore");
  EXPECT_EQ(read_to_end(child.standard_error()), "err");
  EXPECT_TRUE(child.wait_for_exit(std::chrono::seconds(5)));
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  QTemporaryDir folder;
  fs::path here = folder.path().toStdString();
  try {
    ChildProcess missing(here / "no-such-program", {}, here);
    FAIL() << "started a missing program";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
    EXPECT_NE(std::string(error.what()).find("no-such-program"), std::string::npos);
  }
  // The program exists here, so the missing folder is what makes the start fail.
  EXPECT_THROW(ChildProcess("/bin/true", {}, here / "no-such-folder"), std::system_error);
}

TEST(ChildProcess, InterruptEndsAWaitingRead) {
  QTemporaryDir folder;
  ChildProcess child("/bin/sleep", {"30"}, folder.path().toStdString());
  // Starts at a value other than 0, so the check below proves that the read returned 0.
  std::size_t result = 1;
  std::thread reader([&] {
    char buffer[16];
    result = child.standard_output().read(buffer, sizeof buffer);
  });
  // Gives the reader time to block inside read before it is interrupted.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child.standard_output().interrupt();
  // The join must come before result is looked at, since the other thread writes it without a
  // lock.
  reader.join();
  EXPECT_EQ(result, 0u);
}

// A child dies with the thread that forked it; one started from a thread that then ends must
// live on (it dies with the program instead).
TEST(ChildProcess, OutlivesTheThreadThatStartedIt) {
  QTemporaryDir folder;
  std::unique_ptr<ChildProcess> child;
  std::thread([&] {
    child = std::make_unique<ChildProcess>("/bin/sleep", std::vector<std::string>{"30"}, folder.path().toStdString());
  }).join();
  // Leaves time for a child tied to the ended thread to be killed and noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(child->has_exited());
}

// ---- the configuration pipe ---------------------------------------------------------------------

std::string large_payload() {
  // Just over 200 KiB, more than the usual 64 KiB a Linux pipe holds, so it cannot be delivered
  // without a reader that drains it. The non-ASCII letters and escapes reveal any recoding on the
  // way.
  std::string text = "{\n";
  while (text.size() < 200 * 1024) text += "  \"名前\": \"Ünïcødé ✓ \\\" \\\\ path\",\n";
  return text + "  \"end\": true\n}";
}

TEST(ConfigPipe, IsAPrivateFifoThatDisappearsWithIt) {
  std::string name;
  {
    ConfigPipe pipe("quorvane-config-1-2", "{}");
    // Copied out because the path is checked again after the pipe object is gone.
    name = pipe.name();
    fs::path fifo = name;
    EXPECT_EQ(fifo.filename(), "quorvane-config-1-2");
    struct stat info {};
    ASSERT_EQ(::stat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(fifo.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
  EXPECT_FALSE(fs::exists(name));
  EXPECT_FALSE(fs::exists(fs::path(name).parent_path()));
}

TEST(ConfigPipe, DeliversTheWholeTextByteForByte) {
  QTemporaryDir folder;
  std::string payload = large_payload();
  ConfigPipe pipe("quorvane-config-3-4", payload);
  // The reader opens the pipe before it is served, as a fast child may.
  ChildProcess reader("/bin/cat", {pipe.name()}, folder.path().toStdString());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pipe.serve(reader.pid());
  // cat ends when the writing side is closed, so this returns once the text has been sent and the
  // pipe closed after it.
  EXPECT_EQ(read_to_end(reader.standard_output()), payload);
  EXPECT_TRUE(reader.wait_for_exit(std::chrono::seconds(5)));
}

TEST(ConfigPipe, EndsWithoutAReaderOrWithOneThatStoppedReading) {
  using Clock = std::chrono::steady_clock;
  auto began = Clock::now();
  {
    ConfigPipe nobody("quorvane-config-5-6", "{}");
    nobody.serve(0);
    // Lets the serving get under way, so that the destructor has to end it while no reader has
    // come.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  QTemporaryDir folder;
  {
    ConfigPipe stalled("quorvane-config-7-8", large_payload());
    // Reads ten bytes and then waits: the rest of the text does not fit the pipe.
    ChildProcess reader("/bin/sh", {"-c", "head -c 10 \"$0\"; sleep 30", stalled.name()}, folder.path().toStdString());
    stalled.serve(reader.pid());
    char buffer[10];
    std::size_t got = 0;
    // A read may return fewer bytes than asked for. Once all ten have arrived, the child has
    // opened the pipe and taken its share.
    while (got < sizeof buffer) {
      std::size_t count = reader.standard_output().read(buffer + got, sizeof buffer - got);
      ASSERT_GT(count, 0u);
      got += count;
    }
  }
  {
    // A reader that goes away early costs the program nothing (no SIGPIPE).
    ConfigPipe abandoned("quorvane-config-9-10", large_payload());
    ChildProcess reader("/usr/bin/head", {"-c", "10", abandoned.name()}, folder.path().toStdString());
    abandoned.serve(reader.pid());
    EXPECT_EQ(read_to_end(reader.standard_output()).size(), 10u);
    EXPECT_TRUE(reader.wait_for_exit(std::chrono::seconds(5)));
  }
  // Covers all three pipes. The bound is far below the 30 s sleep, so a destructor that waited for
  // the stalled reader would fail here.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(2));
}

}  // namespace
