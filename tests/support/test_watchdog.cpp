#include "support/test_watchdog.h"

#include "quorvane/async/task_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <QDir>
#include <QFile>

#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace quorvane::testing {

namespace {

#if defined(__linux__)

int watchdog_socket = -1;

int time_limit_seconds() {
  const char* text = std::getenv("QUORVANE_TEST_TIME_LIMIT");
  int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 120;
}

// Gives the process the time limit from now, for `what`.
void arm(const std::string& what) {
  if (watchdog_socket < 0) return;
  std::string line = std::to_string(time_limit_seconds()) + " " + what + "\n";
  // A watchdog that is gone must not take the test down with SIGPIPE.
  (void)!::send(watchdog_socket, line.data(), line.size(), MSG_NOSIGNAL);
}

class Arming : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo& test) override {
    arm(std::string(test.test_suite_name()) + "." + test.name());
  }
  void OnTestProgramEnd(const ::testing::UnitTest&) override { arm("the exit after the last test"); }
};

// The names of this process's threads that belong to network managers.
std::vector<std::string> network_threads() {
  std::vector<std::string> found;
  for (const QString& task : QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    QFile comm("/proc/self/task/" + task + "/comm");
    if (!comm.open(QIODevice::ReadOnly)) continue;
    std::string name = comm.readAll().trimmed().toStdString();
    // Qt names the thread "QNetworkAccessManager thread"; the system keeps 15 characters.
    if (name.starts_with("QNetworkAccess")) found.push_back(task.toStdString() + " " + name);
  }
  return found;
}

#endif

}  // namespace

void start_test_watchdog() {
#if defined(__linux__)
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
  const std::string script = QUORVANE_SOURCE_DIR "/tests/support/test_watchdog.sh";
  const std::string self = std::to_string(::getpid());
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>(script.c_str()), const_cast<char*>(self.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 3);
  pid_t starter = 0;
  int failed = posix_spawnp(&starter, "bash", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  if (failed != 0) {
    ::close(ends[0]);
    std::fprintf(stderr, "Test watchdog not started: %s\n", std::strerror(failed));
    return;
  }
  ::waitpid(starter, nullptr, 0);  // the script detaches the watchdog and returns at once
  watchdog_socket = ends[0];
  // Where only ancestors may attach a debugger, the watchdog's gdb (no ancestor once detached)
  // may attach all the same.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Arming);
  arm("the start-up before the first test");
#endif
}

int run_all_tests() {
  int result = 0;
  {
    async::TaskLoop loop;
    result = RUN_ALL_TESTS();
  }
#if defined(__linux__)
  // A manager's thread is told to end when the manager goes; give it a moment to be gone.
  std::vector<std::string> left = network_threads();
  for (int i = 0; i < 50 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    left = network_threads();
  }
  for (const std::string& thread : left) {
    std::fprintf(stderr, "A network thread outlives the tests: %s\n", thread.c_str());
  }
  if (!left.empty()) return 1;
#endif
  return result;
}

}  // namespace quorvane::testing
