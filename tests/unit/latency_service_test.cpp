// TCP latency probes against real listeners on 127.0.0.1, and the re-measurement rule with
// scripted probe values.

#include "quorvane/async/task_loop.h"
#include "quorvane/services/latency_service.h"
#include "support/event_loop.h"
#include "support/loopback_listener.h"

#include <QElapsedTimer>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using namespace quorvane;
using async::Task;
using quorvane::testing::closed_loopback_port;
using quorvane::testing::LoopbackListener;
using quorvane::testing::run_until_complete;
using quorvane::testing::spin_for;
using quorvane::testing::spin_until;

namespace {

// Sets only the three fields these tests depend on. The port is 64 bits wide, so a test can also
// pass one that TCP does not have.
NodeRecord node(std::string fingerprint, std::string address, std::int64_t port) {
  NodeRecord record;
  record.fingerprint = std::move(fingerprint);
  record.address = std::move(address);
  record.port = port;
  return record;
}

#ifndef _WIN32
// A listener whose accept queue is full and which never accepts: the Linux kernel drops further
// connection requests, so a connect to it gets no answer at all (Windows refuses them instead,
// so the tests of a silent target are Linux's).
class FullListener {
  using SilentListener = quorvane::testing::SilentListener;

 public:
  FullListener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener_.port()));
    // The sockets are non-blocking because a connect that gets no answer would otherwise hold up
    // the constructor. The result of connect is not looked at, since such a call normally returns
    // before the connection stands.
    for (int i = 0; i < 2; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(client);
    }
    // Gives the fillers time to take their room in the queue before a probe connects; a probe that
    // came first could be answered.
    spin_for(50ms);
  }
  ~FullListener() {
    for (int fd : fillers_) ::close(fd);
  }
  std::int64_t port() const { return listener_.port(); }

 private:
  // Initialised before the constructor's body, which needs its port, and destroyed only after the
  // destructor's body has closed the fillers.
  SilentListener listener_{0};
  std::vector<int> fillers_;
};

TEST(LatencyServiceTest, ListeningClosedAndSilentTargets) {
  LoopbackListener listener;
  FullListener silent;
  LatencyService service(400ms);
  std::vector<NodeRecord> nodes{node("open", "127.0.0.1", listener.port()),
                                node("closed", "127.0.0.1", closed_loopback_port()),
                                node("silent", "127.0.0.1", silent.port())};
  QElapsedTimer clock;
  clock.start();
  TextMap<std::int64_t> values = run_until_complete(service.test_all(nodes));
  qint64 elapsed = clock.elapsed();

  ASSERT_EQ(values.size(), 3u);
  // Results follow the order of the nodes; sorted by key, "closed" would come first.
  EXPECT_EQ(values.begin()->first, "open");
  EXPECT_GE(values.at("open"), 1);
  EXPECT_LT(values.at("open"), 100);
  EXPECT_EQ(values.at("closed"), -1);
  EXPECT_EQ(values.at("silent"), -1);
  // The 10 ms below the 400 ms limit allow for timers that fire slightly early.
  EXPECT_GE(elapsed, 390) << "the silent target fails only at the limit";
  EXPECT_LT(elapsed, 1500);
  spin_until([&] { return listener.accepted() >= 1; });
  // Waiting for the first connection alone would prove nothing about a second one, so the loop
  // runs a little longer to let it show up.
  spin_for(20ms);
  EXPECT_EQ(listener.accepted(), 1) << "a failed probe rules out the re-measurement";

  // A refused connection fails at once, long before the limit.
  LatencyService patient(5s);
  clock.restart();
  EXPECT_EQ(run_until_complete(patient.test_node(node("closed", "127.0.0.1", closed_loopback_port()))), -1);
  EXPECT_LT(clock.elapsed(), 1000);
}

#endif

TEST(LatencyServiceTest, ChoosesAndTrimsTheAddressToProbe) {
  LoopbackListener listener;
  LatencyService service(2s);
  NodeRecord open = node("n", "127.0.0.1", listener.port());
  NodeRecord blank = node("b", "  \t ", listener.port());

  // An absent or empty target falls back to the node's own address, which is blank here. A target
  // of spaces does not fall back: it fails even for the node whose own address would answer.
  EXPECT_EQ(run_until_complete(service.test_node(blank)), -1);
  EXPECT_EQ(run_until_complete(service.test_node(blank, std::string())), -1);
  EXPECT_EQ(run_until_complete(service.test_node(open, std::string("   "))), -1);
  spin_for(20ms);
  EXPECT_EQ(listener.accepted(), 0) << "a blank address is never probed";

  EXPECT_GE(run_until_complete(service.test_node(open, std::string())), 1);
  EXPECT_GE(run_until_complete(service.test_node(blank, std::string(" 127.0.0.1 "))), 1);
  EXPECT_GE(run_until_complete(service.test_node(node("h", "localhost", listener.port()))), 1);
  // Port 70000 is above 65535, the highest TCP port, and is reported as a failed probe, not thrown
  // as an error.
  EXPECT_EQ(run_until_complete(service.test_node(node("p", "127.0.0.1", 70000))), -1);
  // Three of the probes above connect: the fallback to the node's address, the trimmed target and
  // the host name.
  ASSERT_TRUE(spin_until([&] { return listener.accepted() >= 3; }));
}

// The silent listener and the socket count are Linux's; so is the closed port helper.
#ifndef _WIN32
// The sockets this process holds open.
int open_sockets() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // On Linux the link of a socket's descriptor reads "socket:[...]". A descriptor may be gone by
    // the time its link is read; the error code turns that into an empty path, which is not
    // counted, where the other overload would throw.
    if (std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:")) ++count;
  }
  return count;
}

TEST(LatencyServiceTest, CancellingTheCallerCancelsEveryProbe) {
  FullListener silent;
  LatencyService service(10s);
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 8; ++i) nodes.push_back(node("n" + std::to_string(i), "127.0.0.1", silent.port()));
  // Both baselines are taken after the silent listener exists, so its own sockets are part of them
  // and the later comparisons see only what the probes add.
  std::size_t tasks_before = async::TaskLoop::current()->live_task_count();
  const int sockets_before = open_sockets();

  auto handle = async::spawn(service.test_all(nodes));
  ASSERT_TRUE(spin_until([&] { return open_sockets() >= sockets_before + 8; }, 2s)) << "every probe under way";
  // More than one task per probe, because the spawned test_all is a live task as well.
  EXPECT_GT(async::TaskLoop::current()->live_task_count(), tasks_before + nodes.size());
  QElapsedTimer clock;
  clock.start();
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));
  // The limit is 10 s, so an end within one second can come only from the cancellation, not from
  // probes timing out.
  EXPECT_LT(clock.elapsed(), 1000);
  EXPECT_TRUE(handle.cancelled());
  EXPECT_TRUE(spin_until([&] { return async::TaskLoop::current()->live_task_count() == tasks_before; }, 2s))
      << "every probe has ended";
  EXPECT_TRUE(spin_until([&] { return open_sockets() == sockets_before; }, 2s)) << "and given its connection up";
}

// Probes started together are each timed alone: on loopback a probe takes well under a
// millisecond, however many run beside it.
TEST(LatencyServiceTest, EachProbeOfManyMeasuresItsOwnConnect) {
  // Four listeners share the 300 connections, 75 each.
  std::array<LoopbackListener, 4> listeners;
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < 300; ++i) {
    nodes.push_back(node("n" + std::to_string(i), "127.0.0.1", listeners[static_cast<std::size_t>(i) % 4].port()));
  }
  // Loopback probes may well all report 1 ms, and equal values would start the slow second round.
  // One failure among them prevents that, and its -1 is left out of the sorted values below.
  nodes.push_back(node("refused", "127.0.0.1", closed_loopback_port()));  // no re-measurement
  LatencyService service(5s);
  TextMap<std::int64_t> values = run_until_complete(service.test_all(nodes));
  std::vector<std::int64_t> measured;
  for (const auto& [fingerprint, value] : values) {
    if (fingerprint != "refused") measured.push_back(value);
  }
  ASSERT_EQ(measured.size(), 300u);
  std::sort(measured.begin(), measured.end());
  EXPECT_GE(measured.front(), 1);
  EXPECT_LE(measured[measured.size() / 2], 10) << "the median probe, not the time the whole pass took";
}

#endif

TEST(LatencyServiceTest, RoundsHalfToEvenAndNeverBelowOne) {
  // Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and 1000.5 gives 1000. 0.5 would round
  // to 0 and is raised to 1, so a successful probe is never reported as 0.
  const std::vector<std::pair<double, std::int64_t>> cases{
      {0.0, 1}, {0.4, 1}, {0.5, 1}, {1.5, 2}, {2.5, 2}, {3.5, 4}, {7.49, 7}, {7.5, 8}, {1000.5, 1000}, {4999.9, 5000}};
  for (auto [elapsed, reported] : cases) {
    EXPECT_EQ(LatencyService::reported_milliseconds(elapsed), reported) << elapsed;
  }
}

TEST(LatencyServiceTest, ClassifiesByTheColourLimits) {
  // Both limits are inclusive: 200 is still green and 1000 still orange. A failure is red although
  // -1 is below the green limit.
  const std::vector<std::pair<std::int64_t, std::string>> cases{
      {-1, "red"}, {1, "green"}, {200, "green"}, {201, "orange"}, {1000, "orange"}, {1001, "red"}};
  for (const auto& [latency, colour] : cases) EXPECT_EQ(LatencyService::classify(latency), colour) << latency;
}

// Probes answer from a script per probe address; every probe and pause goes to the journal.
class ScriptedLatency : public LatencyService {
 public:
  // The pause function records its length and returns without waiting, so the tests take no real
  // time. It captures this while the base is being built, before journal exists, and so must not
  // be called until construction is over.
  ScriptedLatency()
      : LatencyService(5s, [this](std::chrono::milliseconds pause) -> Task<void> {
          journal.push_back("pause " + std::to_string(pause.count()));
          co_return;
        }) {}

  // test_all reaches its probes through this override, which is how its rule can be tested without
  // a network. The probe is journalled before the throw, so a failing one leaves its entry too.
  Task<std::int64_t> test_node(NodeRecord node, std::optional<std::string> target_address) override {
    std::string target = target_address.value_or(node.address);
    journal.push_back("probe " + target);
    if (target == "fails") throw std::runtime_error("probe error");
    auto& queue = script[target];
    // Each probe uses up one value. A script must hold at least as many values for an address as
    // it will be probed, since front() on an empty deque is undefined.
    std::int64_t value = queue.front();
    queue.pop_front();
    co_return value;
  }

  std::map<std::string, std::deque<std::int64_t>> script;
  std::vector<std::string> journal;
};

TEST(LatencyServiceTest, RemeasuresOnlyWhenAtLeastTwoNodesAllGaveOneValue) {
  struct Case {
    std::string name;
    std::vector<std::string> addresses;
    std::map<std::string, std::deque<std::int64_t>> script;
    std::vector<std::int64_t> values;
    std::vector<std::string> journal;
  };
  // In the first case all three nodes give 7, so each is probed twice more, with 50 ms between its
  // two probes and 30 ms before the next node. Node a gets 6 and 9, whose mean 7.5 rounds to 8; b
  // gets 6 and a failure and keeps 6; c fails twice and ends at -1, its earlier 7 dropped.
  const std::vector<Case> cases{
      {"equal values are measured again, one node after the other",
       {"a", "b", "c"},
       {{"a", {7, 6, 9}}, {"b", {7, 6, -1}}, {"c", {7, -1, -1}}},
       {8, 6, -1},
       {"probe a", "probe b", "probe c", "probe a", "pause 50", "probe a", "pause 30", "probe b", "pause 50",
        "probe b", "pause 30", "probe c", "pause 50", "probe c"}},
      {"a failure rules it out", {"a", "b", "c"}, {{"a", {7}}, {"b", {7}}, {"c", {-1}}}, {7, 7, -1},
       {"probe a", "probe b", "probe c"}},
      {"different values rule it out", {"a", "b", "c"}, {{"a", {7}}, {"b", {7}}, {"c", {8}}}, {7, 7, 8},
       {"probe a", "probe b", "probe c"}},
      {"a single node is never measured again", {"a"}, {{"a", {7}}}, {7}, {"probe a"}},
      {"no nodes, no probes", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    ScriptedLatency service;
    service.script = c.script;
    std::vector<NodeRecord> nodes;
    // The fingerprint differs from the address, so a mix-up of the result's key with the probed
    // address cannot pass unnoticed.
    for (const auto& address : c.addresses) nodes.push_back(node("fp-" + address, address, 443));
    TextMap<std::int64_t> values = run_until_complete(service.test_all(nodes));
    std::vector<std::int64_t> in_order;
    for (const auto& [fingerprint, value] : values) in_order.push_back(value);
    EXPECT_EQ(in_order, c.values) << c.name;
    EXPECT_EQ(service.journal, c.journal) << c.name;
  }
}

TEST(LatencyServiceTest, ResolvesEveryAddressFirstAndKeysByFingerprint) {
  ScriptedLatency service;
  service.script = {{"x.example", {5}}, {"y.example", {6}}, {"z.example", {9}}};
  // Two nodes share a fingerprint. Both are probed, and the later value 9 replaces 5 while the key
  // keeps its first place. The three values differ, so no second round adds to the journal.
  std::vector<NodeRecord> nodes{node("same", "x", 443), node("other", "y", 443), node("same", "z", 443)};
  auto resolver = [&service](const NodeRecord& record) {
    service.journal.push_back("resolve " + record.address);
    return record.address + ".example";
  };
  TextMap<std::int64_t> values = run_until_complete(service.test_all(nodes, resolver));
  EXPECT_EQ(nlohmann::ordered_json(values).dump(), R"({"same":9,"other":6})");
  EXPECT_EQ(service.journal, (std::vector<std::string>{"resolve x", "resolve y", "resolve z", "probe x.example",
                                                       "probe y.example", "probe z.example"}));
}

TEST(LatencyServiceTest, AProbeOrResolverErrorFailsTheWholeMeasurement) {
  ScriptedLatency service;
  service.script = {{"a", {1}}};
  std::vector<NodeRecord> nodes{node("a", "a", 443), node("f", "fails", 443)};
  // Node a is measured successfully, yet its value is not returned: the exception of the other
  // probe leaves test_all instead of a partial map.
  EXPECT_THROW(run_until_complete(service.test_all(nodes)), std::runtime_error);

  ScriptedLatency unresolved;
  auto resolver = [](const NodeRecord&) -> std::string { throw std::invalid_argument("no address"); };
  EXPECT_THROW(run_until_complete(unresolved.test_all(nodes, resolver)), std::invalid_argument);
  // The resolver runs before the first probe, so its error leaves no probe in the journal.
  EXPECT_TRUE(unresolved.journal.empty());
}

}  // namespace
