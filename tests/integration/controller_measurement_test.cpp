// The controller's measurements: the latency test against loopback listeners, and the
// preferred-address search over the speed-test tool's stand-in.

#include "quorvane/async/errors.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/loopback_listener.h"
#include "support/no_leftovers.h"
#include "support/scoped_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using ::testing::ElementsAre;

// Drives a controller through its latency test and its preferred-address search, and checks both
// the signals it emits and the state it saves. Coroutines run to their end with
// run_until_complete, or are spawned and polled with spin_until when a test has to act in the
// middle. A SignalLog is created after the set-up calls, so its events belong to the action under
// test. The global environment is registered during static initialisation, and GoogleTest owns and
// deletes it.
static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

// Two rows, hence "2 found" in the progress text. The first row has the lower delay, and its
// address is the one node 1 is expected to get.
const std::string RESULT_CSV =
    "IP 地址,已发送,已接收,丢包率,平均延迟,下载速度 (MB/s),地区码\n"
    "104.16.1.1,4,4,0.00,150.25,12.5,HKG\n"
    "104.16.1.2,4,4,0.00,151.00,11.0,LAX\n";

// Address and server IP are set separately, so a test can leave one empty and show which of the
// two the probe falls back on.
NodeRecord probed_node(std::int64_t index, const std::string& address, std::int64_t port, const std::string& server_ip = "") {
  NodeRecord node = test_node(index, address);
  node.port = port;
  node.server_ip = server_ip;
  return node;
}

class ControllerLatencyTest : public ::testing::Test {
 protected:
  LoopbackListener listener;
  std::int64_t closed = closed_loopback_port();
  ControllerHarness h;
};

TEST_F(ControllerLatencyTest, WithoutNodesNothingIsMeasured) {
  SignalLog log(*h.controller);
  run_until_complete(h->test_latency());
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(fs::exists(h.paths.state_file));
}

// The service's address is probed at the server's IP when there is one; a preferred or typed
// address is probed itself.
TEST_F(ControllerLatencyTest, EachNodeIsProbedAtItsTargetAndTheValuesAreKept) {
  h.set_nodes({probed_node(1, "", listener.port(), "127.0.0.1"),    // server IP
               probed_node(2, "127.0.0.1", closed),                 // own address, refused
               probed_node(3, "", listener.port(), " 127.0.0.1 "),  // server IP, stripped
               probed_node(4, "", listener.port(), "::1")});        // typed address below
  h->state.node_latency_cache["fp-gone"] = 7;
  h->state.sync_with_server_address = false;
  h->state.allow_manual_address_edit = true;
  h->set_manual_address("fp-4", "127.0.0.1");
  SignalLog log(*h.controller);

  run_until_complete(h->test_latency());
  EXPECT_THAT(log.events(), ElementsAre("nodes_changed"));
  std::vector<std::int64_t> values;
  // A node without a value becomes 0, which fails both the check for at least 1 and the check for
  // -1, so an unmeasured node cannot slip through.
  for (const NodeRecord& node : h->nodes) values.push_back(node.latency_ms.value_or(0));
  EXPECT_GE(values[0], 1);
  EXPECT_EQ(values[1], -1);
  EXPECT_GE(values[2], 1);
  EXPECT_GE(values[3], 1);
  // Nodes 1, 3 and 4 reach the listener with one connection apiece; node 2 points at the closed
  // port.
  EXPECT_EQ(listener.accepted(), 3);

  TextMap<std::int64_t> saved = h.saved_state().node_latency_cache;
  ASSERT_EQ(saved.size(), 4u) << "the entry of a node that is gone is dropped";
  EXPECT_EQ(saved.at("fp-2"), -1);
  EXPECT_EQ(saved.at("fp-1"), values[0]);
}

// Starts with two measured nodes and the second one selected, so that a cleared latency or a move
// to the first node shows. The environment is declared before the harness and is therefore
// destroyed after it.
class ControllerPreferredSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(QUORVANE_TEST_TOOLS_DIR) / "cfst", h.paths.source_core_dir / "cfst");
    script_file = h.paths.runtime_root / "cfst-script.json";
    env.set("QUORVANE_CFST_SCRIPT", script_file.string());
    h.core.script("keep-config kept.json\nprint sing-box started\nhang\n");
    NodeRecord first = test_node(1, "one.example", "HK");
    first.latency_ms = 80;
    NodeRecord second = test_node(2, "two.example", "US");
    second.latency_ms = 90;
    h.set_nodes({first, second});
    h->state.node_latency_cache["fp-1"] = 80;
    h->state.node_latency_cache["fp-2"] = 90;
    h->select_node("fp-2");
  }
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before a search starts. Opening it truncates the file, so a second call replaces the first
  // script.
  void script(ordered_json steps) const { std::ofstream(script_file) << ordered_json{{"steps", std::move(steps)}}.dump(); }
  std::string kept_server() const {
    auto config = nlohmann::json::parse(read_file(h.core.runtime_file("kept.json")));
    return config.at("outbounds").at(0).at("server").get<std::string>();
  }

  ScopedEnv env;
  ControllerHarness h;
  fs::path script_file;
};

TEST_F(ControllerPreferredSearchTest, TheResultBecomesTheNodesAddressesAndARunningConnectionMoves) {
  run_until_complete(h->connect_selected());
  script({{{"print", "Testing 400 addresses\n"}}, {{"write_result", RESULT_CSV}}, {{"print", "done\n"}}});
  SignalLog log(*h.controller);
  run_until_complete(h->run_local_preferred());

  // Nodes and state are announced before the connection is touched; the reconnect then already
  // uses the new addresses.
  EXPECT_THAT(log.events(),
              ElementsAre("local_preferred_progress Testing 400 addresses", "local_preferred_progress done",
                          "local_preferred_progress Preferred addresses applied: 2 found.", "nodes_changed",
                          "state_changed", "connection_changed disconnected", "connection_changed connecting",
                          "connection_changed connected"));
  AppState saved = h.saved_state();
  EXPECT_EQ(saved.local_preferred_result.entries.size(), 2u);
  EXPECT_TRUE(saved.use_local_preferred_ip);
  EXPECT_FALSE(saved.sync_with_server_address);
  EXPECT_EQ(saved.selected_node_fingerprint, "fp-1") << "the first node";
  EXPECT_TRUE(saved.node_latency_cache.empty());
  for (const NodeRecord& node : h->nodes) EXPECT_FALSE(node.latency_ms.has_value());
  EXPECT_EQ(kept_server(), "104.16.1.1") << "the new connection goes to node 1's preferred address";
  // The scripted core hangs and would not end by itself.
  run_until_complete(h->disconnect());
}

TEST_F(ControllerPreferredSearchTest, WithoutNodesTheResultIsStillAdopted) {
  script({{{"write_result", RESULT_CSV}}});
  h.set_nodes({});
  // Set after the list is emptied, so the check below does not depend on what set_nodes does to
  // the selection.
  h->state.selected_node_fingerprint = "fp-2";
  SignalLog log(*h.controller);
  run_until_complete(h->run_local_preferred());
  EXPECT_EQ(log.named("local_preferred_progress"),
            std::vector<std::string>{"local_preferred_progress Preferred addresses applied: 2 found."});
  EXPECT_EQ(h->state.selected_node_fingerprint, "fp-2") << "no node to select instead";
  EXPECT_TRUE(h.saved_state().use_local_preferred_ip);
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED) << "no connect from down";
}

TEST_F(ControllerPreferredSearchTest, AFailedOrCancelledSearchAdoptsNothing) {
  script({{{"print", "scan failed\n"}}, {{"exit", 2}}});
  SignalLog log(*h.controller);
  auto failed = async::spawn(h->run_local_preferred(), "search");
  ASSERT_TRUE(spin_until([&] { return failed.done(); }, 30s));
  try {
    failed.result();
    ADD_FAILURE() << "the search succeeded";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "cfst exited with code 2");
  }

  script({{{"print", "scanning\n"}}, {{"hang", true}}});
  auto cancelled = async::spawn(h->run_local_preferred(), "search");
  // The failed search already logged one line, so the second one shows that the new tool run is
  // under way and the cancel hits a live search.
  ASSERT_TRUE(spin_until([&] { return log.named("local_preferred_progress").size() == 2; }, 30s));
  run_until_complete(h->cancel_local_preferred());
  ASSERT_TRUE(spin_until([&] { return cancelled.done(); }, 30s));
  EXPECT_TRUE(cancelled.cancelled());

  EXPECT_THAT(log.events(), ElementsAre("local_preferred_progress scan failed", "local_preferred_progress scanning"));
  EXPECT_FALSE(h->state.use_local_preferred_ip);
  EXPECT_EQ(h->nodes[1].latency_ms, 90);
  EXPECT_EQ(h.saved_state().selected_node_fingerprint, "fp-2") << "as select_node saved it";
}

}  // namespace
