#include "quorvane/services/config_builder.h"
#include "quorvane/services/singbox_manager.h"

#include "quorvane/async/awaitables.h"
#include "quorvane/async/errors.h"
#include "support/core_standin.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/no_leftovers.h"

#include <QProcess>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quorvane::RuntimeResourceManager;
using quorvane::SingboxManager;
using quorvane::SingboxStartError;
using quorvane::async::Task;
using quorvane::testing::CoreStandin;
using quorvane::testing::run_until_complete;
using Clock = std::chrono::steady_clock;

// Registered during static initialisation, before the tests run. GoogleTest owns the object, calls
// its set-up before the first test and its tear-down after the last, and deletes it.
static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new quorvane::testing::NoLeftovers);

namespace {

const std::string PROXY_CONFIG = "{\n  \"inbounds\": [\n    {\n      \"type\": \"mixed\"\n    }\n  ]\n}";
// The spacing in "type": "tun" matters: the manager picks its time limit by this exact text, as
// the time limit test below shows.
const std::string TUN_CONFIG = "{\n  \"inbounds\": [\n    {\n      \"type\": \"tun\",\n      \"tag\": \"tun-in\"\n    }\n  ]\n}";

// The outcome of one start: empty when it succeeded, else the failure's text.
std::string start_outcome(SingboxManager& manager, const std::string& config) {
  // The manager and the text are parameters and not captures, because parameters live in or are
  // referenced from the coroutine frame, while captures would belong to the lambda object. The
  // manager is taken by reference and must outlive the call, which holds as run_until_complete
  // waits for the end.
  auto attempt = [](SingboxManager& m, std::string text) -> Task<std::string> {
    try {
      co_await m.start(std::move(text));
    } catch (const std::exception& failure) {
      co_return std::string(failure.what());
    }
    co_return std::string();
  };
  return run_until_complete(attempt(manager, config));
}

// Throws when the record is no valid JSON or has no pid. Scripts write the record before their
// ready line, so it can be read once a start has succeeded.
long recorded_pid(const fs::path& record) {
  return nlohmann::json::parse(quorvane::testing::read_file(record)).at("pid").get<long>();
}

class ManagerTest : public ::testing::Test {
 protected:
  CoreStandin core;
  // Takes its paths from core and so must be declared after it. The managers are local to the
  // tests and are gone before either member is destroyed.
  RuntimeResourceManager resources{core.paths()};
};

// Matched by position with the values given to INSTANTIATE_TEST_SUITE_P below, so a new marker
// needs a name at the same place here. The marker texts cannot serve as names, since GoogleTest
// allows only letters, digits and underscores there.
const char* const MARKER_CASE_NAMES[] = {"Plain",       "ColouredTcpServer", "TunCapitalsOnErrorStream", "TunCompleted",
                                         "InsideAWord", "BetweenCarriageReturns"};

class Readiness : public ManagerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Readiness, EachMarkerCountsAsReady) {
  // The first line is not a marker and must not count as ready. The hang keeps the child alive, so
  // is_running() can be checked after the start.
  core.script(std::string("print starting up\n") + GetParam() + "\nhang\n");
  quorvane::testing::LogCapture log;
  SingboxManager manager(resources);
  EXPECT_EQ(start_outcome(manager, PROXY_CONFIG), "");
  EXPECT_TRUE(manager.is_running());
  // The readiness line wakes the start before the pump logs it: the record may come first.
  std::vector<std::string> started;
  // Other INFO records may be present; only those beginning with Started are counted, and exactly
  // one is expected.
  for (auto& message : log.messages("quorvane.services.singbox_manager", "INFO")) {
    if (message.rfind("Started", 0) == 0) started.push_back(message);
  }
  ASSERT_EQ(started.size(), 1u);
  // regex_match must cover the whole message, so this also fixes the end of the pipe's name: the
  // process id of this program, then a number.
  EXPECT_TRUE(std::regex_match(started[0], std::regex("Started sing-box with pipe config: /.*/quorvane-config-" +
                                                      std::to_string(::getpid()) + "-[0-9]+")))
      << started[0];
  run_until_complete(manager.stop());
  EXPECT_FALSE(manager.is_running());
}

INSTANTIATE_TEST_SUITE_P(Markers, Readiness,
                         ::testing::Values("print sing-box started", "print \\e[36mINFO\\e[0m [0000] TCP server started at 127.0.0.1:2080",
                                           "eprint \\e[1;32mINBOUND/TUN[TUN-IN]: STARTED AT\\e[0m tun0",
                                           "print +0800 INFO inbound: start inbound/tun[tun-in] completed",
                                           "print xxsing-box startedxx", "print a\\rsing-box started\\rb"),
                         [](const auto& info) { return std::string(MARKER_CASE_NAMES[info.index]); });

TEST_F(ManagerTest, ChildGetsTheCommandLineFolderAndAPipeThatIsGoneAfterwards) {
  core.script("record record.json\nkeep-config kept.json\nprint sing-box started\nhang\n");
  SingboxManager manager(resources);
  // Over 64 KiB of text, non-ASCII included: it must arrive byte for byte.
  std::string config = "{\n  \"log\": \"";
  while (config.size() < 100 * 1024) config += "ノード Ünïcødé ✓ ";
  config += "\"\n}";
  // A Linux pipe holds 64 KiB by default, so a text of 100 KiB cannot be put there in one go: the
  // manager has to keep writing while the child reads.
  ASSERT_EQ(start_outcome(manager, config), "");
  EXPECT_EQ(quorvane::testing::read_file(core.runtime_file("kept.json")), config);

  auto record = nlohmann::json::parse(quorvane::testing::read_file(core.runtime_file("record.json")));
  auto args = record.at("args").get<std::vector<std::string>>();
  // The program name is not among them: run, -c, the pipe, -D, the core folder.
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "run");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[3], "-D");
  EXPECT_EQ(args[4], core.paths().runtime_core_dir.string());
  EXPECT_EQ(record.at("cwd").get<std::string>(), core.paths().runtime_core_dir.string());
  EXPECT_EQ(record.at("stdin").get<std::string>(), "/dev/null");
  // The core is a direct child, with no shell or helper between, so its process id is the one to
  // end.
  EXPECT_EQ(record.at("ppid").get<long>(), ::getpid());
  EXPECT_FALSE(fs::exists(args[2]));  // the pipe lived only as long as the start
  EXPECT_TRUE(fs::exists(resources.singbox_path()));  // the working copy is what ran
}

// One script and the text its start should fail with; an empty failure means that the start
// succeeds although the core ends right after.
struct EarlyExit {
  const char* label;
  std::string script;
  std::string failure;
};

// GoogleTest finds this through the argument's namespace and prints the label in place of the
// object's raw bytes.
void PrintTo(const EarlyExit& c, std::ostream* out) { *out << c.label; }

class EarlyExits : public ManagerTest, public ::testing::WithParamInterface<EarlyExit> {};

TEST_P(EarlyExits, FailWithTheCoresLastWords) {
  core.script(GetParam().script);
  SingboxManager manager(resources);
  auto began = Clock::now();
  EXPECT_EQ(start_outcome(manager, PROXY_CONFIG), GetParam().failure);
  // Well under the default limit of 12 s, so the exit itself must have ended the wait.
  EXPECT_LT(Clock::now() - began, 3s);
  // A failed start leaves no child; a started one that ends by itself soon stops running.
  if (GetParam().failure.empty()) {
    EXPECT_TRUE(quorvane::testing::spin_until([&] { return !manager.is_running(); }, 2s));
  } else {
    EXPECT_FALSE(manager.is_running());
  }
}

// The expected text for a core that prints 250 lines. Lines after the 200th are not kept, and the
// failure quotes the last 20 of those that are: 200 - 20 + 1 = 181, so it runs from 181 to 200.
std::string lines_181_to_200() {
  std::string text;
  for (int i = 181; i <= 200; ++i) text += (i > 181 ? "\nline " : "line ") + std::to_string(i);
  return text;
}

// Two cases turn on details of the output. A ready text without a line end still counts when the
// stream closes, and lines of nothing but blanks are not quoted, so the general message is used as
// for a silent core.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyExits,
    ::testing::Values(EarlyExit{"Silent", "exit 0\n", "sing-box exited unexpectedly"},
                      EarlyExit{"TwoLines", "eprint first line\neprint FATAL second line\nexit 1\n", "first line\nFATAL second line"},
                      EarlyExit{"KeepsTheFirst200", "lines 250 line \nexit 1\n", lines_181_to_200()},
                      EarlyExit{"ReadyThenGone", "print sing-box started\nexit 0\n", ""},
                      EarlyExit{"UnendedReadyLineThenGone", "write sing-box started\nexit 0\n", ""},
                      EarlyExit{"BlankOutputOnly", "print   \neprint \nexit 3\n", "sing-box exited unexpectedly"}),
    [](const auto& info) { return std::string(info.param.label); });

// Uses the default timings on purpose, so this test really takes twelve seconds.
TEST_F(ManagerTest, SilentCoreTimesOutAfterTwelveSecondsAndIsEnded) {
  core.script("record record.json\nhang\n");
  SingboxManager manager(resources);
  auto began = Clock::now();
  EXPECT_EQ(start_outcome(manager, PROXY_CONFIG), "sing-box did not report ready within 12s.");
  EXPECT_GE(Clock::now() - began, 12s);
  EXPECT_FALSE(manager.is_running());
  // Asks the system about the process itself; is_running() alone would also be false if the
  // manager had merely forgotten a living child.
  EXPECT_TRUE(quorvane::testing::process_ended(recorded_pid(core.runtime_file("record.json"))));
}

TEST_F(ManagerTest, TimeLimitFollowsTheTunTextAndTheFailureKeepsTheTail) {
  SingboxManager::Timings quick;
  quick.proxy_startup_timeout = 1s;
  quick.tun_startup_timeout = 2s;
  core.script("print \\e[33mWARN\\e[0m one\nprint two\nhang\n");
  SingboxManager manager(resources, quick);
  // The quoted output keeps its colour codes, although they are ignored when looking for a marker.
  EXPECT_EQ(start_outcome(manager, TUN_CONFIG), "sing-box did not report ready within 2s.\n\x1b[33mWARN\x1b[0m one\ntwo");
  std::string without_blank = TUN_CONFIG;
  // The 13 characters are "type" with its quotes (6), the colon, the blank and "tun" with its
  // quotes (5). The result means the same as JSON but no longer contains the searched text, so the
  // shorter proxy limit of 1 s applies.
  without_blank.replace(without_blank.find("\"type\": \"tun\""), 13, "\"type\":\"tun\"");
  std::string failure = start_outcome(manager, without_blank);
  // Only the first line is compared, because the core's output follows it.
  EXPECT_EQ(failure.substr(0, failure.find('\n')), "sing-box did not report ready within 1s.");
}

// With a wait slice far longer than the test allows, only an immediate wake-up passes.
TEST_F(ManagerTest, ReadinessAndAnExitEndTheWaitAtOnce) {
  SingboxManager::Timings slow_slices;
  slow_slices.readiness_slice = 300s;
  SingboxManager manager(resources, slow_slices);
  // The short sleep lets the manager enter its wait before the line arrives; otherwise the wake-up
  // would not be tested.
  core.script("sleep 100\nprint sing-box started\nhang\n");
  auto began = Clock::now();
  EXPECT_EQ(start_outcome(manager, PROXY_CONFIG), "");
  // Far below the 300 s slice, with room for a heavily loaded machine.
  EXPECT_LT(Clock::now() - began, 60s);
  // The new script applies to the next run; the child of the first start is still hanging at this
  // point.
  core.script("sleep 100\neprint gone\nexit 1\n");
  began = Clock::now();
  EXPECT_EQ(start_outcome(manager, PROXY_CONFIG), "gone");
  EXPECT_LT(Clock::now() - began, 60s);  // includes stopping the first child
}

TEST_F(ManagerTest, TunNameConflictIsRetriedOnceWithAFreshName) {
  // Each run section of the script applies to the launch with that number: the first fails with
  // the conflict text, the second keeps its config and becomes ready.
  core.script("run 1\neprint FATAL[0000] start service: Cannot create a file when that file already exists.\nexit 1\n"
              "run 2\nkeep-config second.json\nprint sing-box started\nhang\n");
  quorvane::testing::LogCapture log;
  SingboxManager manager(resources);
  auto began = Clock::now();
  // Taken before the start, as the fresh name ends in a time in whole seconds that cannot be
  // earlier than this.
  std::int64_t before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(start_outcome(manager, TUN_CONFIG), "");
  // The default pause before the retry is part of the start, hence at least two seconds.
  EXPECT_GE(Clock::now() - began, 2s);
  EXPECT_EQ(core.runs(), 2);
  EXPECT_EQ(log.messages("quorvane.services.singbox_manager", "WARNING").back(),
            "Tun interface name conflict detected; retrying with a fresh interface name");
  auto second = nlohmann::json::parse(quorvane::testing::read_file(core.runtime_file("second.json")));
  // TUN_CONFIG names no interface, so this name was added for the retry.
  std::string name = second["inbounds"][0]["interface_name"];
  ASSERT_EQ(name.rfind("Quorvane-", 0), 0u);
  // The prefix "Quorvane-" has 9 characters; the digits after it are the seconds since the epoch.
  EXPECT_GE(std::stoll(name.substr(9)), before);
}

TEST_F(ManagerTest, SecondConflictAndProxyModeConflictReachTheCaller) {
  core.script("run 1\neprint first: CANNOT CREATE A FILE WHEN THAT FILE ALREADY EXISTS\nexit 1\n"
              "run 2\neprint second: cannot create a file when that file already exists\nexit 1\n");
  SingboxManager::Timings quick;
  quick.interface_retry_pause = 10ms;
  SingboxManager manager(resources, quick);
  // The text of the second run shows that the retry happened and that its own failure, not the
  // first one, is reported. There is no third launch.
  EXPECT_EQ(start_outcome(manager, TUN_CONFIG), "second: cannot create a file when that file already exists");
  EXPECT_EQ(core.runs(), 2);
  fs::remove(core.runtime_file("standin-runs.txt"));
  // The same conflict without a tun inbound is reported straight away: a new interface name could
  // not help there.
  EXPECT_EQ(start_outcome(manager, PROXY_CONFIG), "first: CANNOT CREATE A FILE WHEN THAT FILE ALREADY EXISTS");
  EXPECT_EQ(core.runs(), 1);
}

TEST_F(ManagerTest, StopEndsTheChildAndIsQuickWithoutOne) {
  SingboxManager manager(resources);
  auto began = Clock::now();
  run_until_complete(manager.stop());
  manager.stop_sync();
  // The limit lies below the 500 ms that a stop with a living child takes, as checked further
  // down, so it proves that the pause was skipped.
  EXPECT_LT(Clock::now() - began, 400ms);  // no child: no pause

  core.script("run 1\nrecord first.json\nprint sing-box started\nhang\nrun 2\nrecord second.json\nprint sing-box started\nhang\n");
  ASSERT_EQ(start_outcome(manager, PROXY_CONFIG), "");
  // Read now, because the next start ends this process and the id is needed to check that.
  long first = recorded_pid(core.runtime_file("first.json"));
  // A start while a child runs stops that child first.
  ASSERT_EQ(start_outcome(manager, PROXY_CONFIG), "");
  EXPECT_TRUE(quorvane::testing::process_ended(first));
  long second = recorded_pid(core.runtime_file("second.json"));
  began = Clock::now();
  run_until_complete(manager.stop());
  // After ending a child the stop waits at least half a second before it returns.
  EXPECT_GE(Clock::now() - began, 500ms);
  EXPECT_FALSE(manager.is_running());
  EXPECT_TRUE(quorvane::testing::process_ended(second));

  // A child that ended by itself is forgotten at the next stop, without the pause.
  core.script("print sing-box started\nexit 0\n");
  ASSERT_EQ(start_outcome(manager, PROXY_CONFIG), "");
  // Waits until the manager has noticed the exit; stopping sooner could still meet a living child
  // and include the pause.
  ASSERT_TRUE(quorvane::testing::spin_until([&] { return !manager.is_running(); }));
  began = Clock::now();
  manager.stop_sync();
  EXPECT_LT(Clock::now() - began, 400ms);
}

TEST_F(ManagerTest, StopWhileStartingEndsThatStart) {
  core.script("record record.json\nhang\n");
  SingboxManager manager(resources);
  auto began = Clock::now();
  auto starting = quorvane::async::spawn(manager.start(PROXY_CONFIG));
  // The record proves that the child runs, and since the script prints no ready line, the start is
  // certain to be still waiting.
  ASSERT_TRUE(quorvane::testing::spin_until([&] { return fs::exists(core.runtime_file("record.json")); }));
  run_until_complete(manager.stop());
  // stop() may return before the start's coroutine has finished, so the loop runs on until it has.
  ASSERT_TRUE(quorvane::testing::spin_until([&] { return starting.done(); }));
  EXPECT_LT(Clock::now() - began, 5s);
  try {
    // Rethrows the exception that ended the coroutine. The text compared below is the manager's
    // own constant, which sets a deliberate stop apart from a core that failed.
    starting.result();
    FAIL() << "the start succeeded";
  } catch (const std::runtime_error& failure) {
    EXPECT_EQ(std::string(failure.what()), SingboxManager::STOPPED_TEXT);
  }
  EXPECT_FALSE(manager.is_running());
  EXPECT_TRUE(quorvane::testing::process_ended(recorded_pid(core.runtime_file("record.json"))));
}

TEST_F(ManagerTest, StopAtQuitEndsTheRunningStartAndDropsTheQueuedOne) {
  core.script("record record.json\nhang\n");
  SingboxManager manager(resources);
  auto first = quorvane::async::spawn(manager.start(PROXY_CONFIG));
  ASSERT_TRUE(quorvane::testing::spin_until([&] { return fs::exists(core.runtime_file("record.json")); }));
  auto second = quorvane::async::spawn(manager.start(PROXY_CONFIG));
  quorvane::testing::spin_for(50ms);  // the second start now waits behind the first
  auto began = Clock::now();
  // Meant for quitting, when no event loop may follow: the child has to be gone on return, so the
  // two checks after it run without spinning the loop.
  manager.stop_sync();
  EXPECT_LT(Clock::now() - began, 2s);
  EXPECT_FALSE(manager.is_running());
  EXPECT_TRUE(quorvane::testing::process_ended(recorded_pid(core.runtime_file("record.json"))));
  // The coroutines themselves need the loop to finish, which is why their results are looked at
  // only now.
  ASSERT_TRUE(quorvane::testing::spin_until([&] { return first.done() && second.done(); }));
  EXPECT_THROW(first.result(), std::runtime_error);
  EXPECT_THROW(second.result(), std::runtime_error);
  // The queued start failed without launching anything.
  EXPECT_EQ(core.runs(), 1);
}

TEST_F(ManagerTest, MissingCoreFailsWithTheSystemErrorAndLeavesNothing) {
  // Removes the source from which the working copy is made, before the manager's first start.
  fs::remove(core.paths().source_core_dir / "sing-box");
  quorvane::testing::LogCapture log;
  SingboxManager manager(resources);
  // Catches system_error alone, so a failure of another kind leaves the coroutine and fails the
  // test. A start that succeeds gives 0, which differs from ENOENT.
  auto failing = [](SingboxManager& m) -> Task<int> {
    try {
      co_await m.start(TUN_CONFIG);
    } catch (const std::system_error& failure) {
      co_return failure.code().value();
    }
    co_return 0;
  };
  EXPECT_EQ(run_until_complete(failing(manager)), ENOENT);
  EXPECT_EQ(log.matching("Runtime resource missing: " + (core.paths().source_core_dir / "sing-box").string()).size(), 1u);
  EXPECT_FALSE(manager.is_running());
}

// An existing interface name is replaced, a missing one is added as the last key, and the mixed
// inbound and the entry that is no object stay as they are. The text is written anew with two
// blanks of indentation, keeping the key order and the non-ASCII characters.
TEST(TunInterfaceName, ReplacesOnlyTunInboundsAndRewritesTheText) {
  const std::string config = R"({"inbounds": [{"type": "tun", "tag": "tun-in", "interface_name": "Quorvane"},
    {"type": "mixed", "interface_name": "keep"}, {"type": "tun"}, "odd"], "名": "値"})";
  EXPECT_EQ(SingboxManager::_with_tun_interface_name(config, "Quorvane-5"),
            "{\n  \"inbounds\": [\n    {\n      \"type\": \"tun\",\n      \"tag\": \"tun-in\",\n"
            "      \"interface_name\": \"Quorvane-5\"\n    },\n    {\n      \"type\": \"mixed\",\n"
            "      \"interface_name\": \"keep\"\n    },\n    {\n      \"type\": \"tun\",\n"
            "      \"interface_name\": \"Quorvane-5\"\n    },\n    \"odd\"\n  ],\n  \"名\": \"値\"\n}");
  // Text that does not parse comes back unchanged, which leaves the complaint about it to the
  // core.
  EXPECT_EQ(SingboxManager::_with_tun_interface_name("not json {", "x"), "not json {");
  // Without inbounds there is nothing to rename, but the text is still laid out anew.
  EXPECT_EQ(SingboxManager::_with_tun_interface_name(R"({"log":{"level":"info"}})", "x"),
            "{\n  \"log\": {\n    \"level\": \"info\"\n  }\n}");
}

// ---- the stand-in as the synchronisation proxy ------------------------------------------------

int loopback_socket(int port) {
  // Returns a socket that the caller must close: a listening one for port 0, else one connected to
  // that port, or -1 if the connection fails. SOCK_CLOEXEC keeps it out of the core processes that
  // the tests start.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 lets the system choose a free port, which port_of() then reads back.
  if (port == 0) {
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd, 8);
  } else if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Asks for the local address of the socket; the port arrives in network byte order and is
// converted.
int port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Reads until `marker` has arrived or the peer closes.
std::string read_until(int fd, const std::string& marker) {
  // Reads byte by byte so that nothing after the marker is taken from the socket. The tunnel check
  // relies on this, since it reads twice from one connection. If the peer closes early, the text
  // so far is returned and the caller's comparison fails.
  std::string text;
  char c;
  while (text.find(marker) == std::string::npos && ::recv(fd, &c, 1, 0) == 1) text += c;
  return text;
}

// With MSG_NOSIGNAL a peer that has closed causes an error result instead of a SIGPIPE, which
// would end the whole test program.
void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// A loopback HTTP server that answers every request with "hello" and records its request lines.
class HelloServer {
 public:
  HelloServer() : listener_(loopback_socket(0)), thread_([this] { serve(); }) {}
  ~HelloServer() {
    // The order matters: the flag is set before the shutdown wakes the waiting accept(), and the
    // socket is closed only after the join, so the thread cannot use a descriptor number that has
    // been given to something else.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_of(listener_); }
  std::vector<std::string> requests() {
    // Copies the list under the lock, because the serving thread may be adding to it.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      // Shutting down the listener makes accept() fail, and this is how the thread leaves its
      // loop.
      if (client < 0) return;
      std::string request = read_until(client, "\r\n\r\n");
      {
        // Recorded before the answer is sent, so a client that has read "hello" will find its
        // request in requests(). The block releases the lock before the sending starts.
        std::lock_guard lock(mutex_);
        requests_.push_back(request.substr(0, request.find("\r\n")));
      }
      // Connection: close matches the loop, which reads one request per connection and serves one
      // client at a time.
      send_text(client, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
      ::close(client);
    }
  }
  int listener_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  // Must stay the last member: the thread starts in the initialiser list and at once uses the
  // listener, the flag, the mutex and the list.
  std::thread thread_;
};

TEST_F(ManagerTest, StandinServesTheSynchronisationProxy) {
  HelloServer upstream;
  // The proxy's port has to be in the config before the core starts, so a free one is found by
  // opening a listener, reading its port and closing it again.
  int probe = loopback_socket(0);
  int proxy_port = port_of(probe);
  ::close(probe);
  quorvane::ConfigBuilder builder(quorvane::build_paths(fs::path(QUORVANE_SOURCE_DIR) / "assets", core.paths().runtime_root));
  quorvane::NodeRecord node;
  node.address = "node.example.net";
  node.port = 443;
  core.script("serve\nprint sing-box started\nhang\n");
  SingboxManager manager(resources);
  ASSERT_EQ(start_outcome(manager, builder.build_temporary_sync_proxy(node, std::nullopt, proxy_port)), "");

  std::string target = "127.0.0.1:" + std::to_string(upstream.port());
  int plain = loopback_socket(proxy_port);
  ASSERT_GE(plain, 0);
  // A plain proxy request carries the full address in its first line. The upstream should see just
  // the path, which the comparison of its requests below confirms.
  send_text(plain, "GET http://" + target + "/api/servers HTTP/1.1\r\nHost: " + target + "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_NE(read_until(plain, "hello").find("hello"), std::string::npos);
  ::close(plain);

  int tunnel = loopback_socket(proxy_port);
  send_text(tunnel, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  // Compared in full, as the tunnel must be open and nothing else sent before the client speaks
  // through it.
  EXPECT_EQ(read_until(tunnel, "\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  send_text(tunnel, "GET /api/ads HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  EXPECT_NE(read_until(tunnel, "hello").find("hello"), std::string::npos);
  ::close(tunnel);

  int outside = loopback_socket(proxy_port);
  send_text(outside, "CONNECT 192.0.2.1:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(read_until(outside, "\r\n\r\n").substr(0, 12), "HTTP/1.1 403");
  ::close(outside);

  // The CONNECT line itself does not reach the upstream; only the request sent through the tunnel
  // does.
  EXPECT_EQ(upstream.requests(), (std::vector<std::string>{"GET /api/servers HTTP/1.1", "GET /api/ads HTTP/1.1"}));
  // The proxy's own log lists the refused target as well, so attempts to reach outside can be seen
  // in it.
  EXPECT_EQ(quorvane::testing::read_file(core.runtime_file("standin-proxy.log")),
            "GET http://" + target + "/api/servers\nCONNECT " + target + "\nCONNECT 192.0.2.1:443\n");
}

// The core never outlives the program: a helper process starts it and is killed outright.
TEST(CoreLifetime, KillingTheProgramEndsItsCore) {
  CoreStandin core;
  core.script("record record.json\nprint sing-box started\nhang\n");
  QProcess helper;
  helper.start(QString(QUORVANE_TEST_TOOLS_DIR) + "/singbox_host",
               {QString::fromStdString(core.paths().workspace.string()), QString::fromStdString(core.paths().runtime_root.string())});
  ASSERT_TRUE(helper.waitForStarted(5000));
  // The helper reports on its standard output once its start has succeeded, so the core is running
  // and its record is written.
  ASSERT_TRUE(helper.waitForReadyRead(20000)) << helper.readAllStandardError().toStdString();
  ASSERT_EQ(helper.readLine().trimmed().toStdString(), "started");
  auto record = nlohmann::json::parse(quorvane::testing::read_file(core.runtime_file("record.json")));
  long core_pid = record.at("pid").get<long>();
  // The core must belong to the helper and not to this test, or killing the helper would prove
  // nothing.
  EXPECT_EQ(record.at("ppid").get<long>(), helper.processId());
  // Without this check a core that had already ended by itself would pass the test.
  ASSERT_FALSE(quorvane::testing::process_ended(core_pid));

  helper.kill();  // SIGKILL: no handler, no clean-up of any kind
  ASSERT_TRUE(helper.waitForFinished(5000));
  // The core ends shortly after its parent and not in the same instant, so it is given up to five
  // seconds.
  EXPECT_TRUE(quorvane::testing::spin_until([&] { return quorvane::testing::process_ended(core_pid); }, 5s));
}

}  // namespace
