// The controller's connection over the proxy-core stand-in: connect and its roads, disconnect,
// the power button and the two mode switches.

#include "quorvane/util/time.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/no_leftovers.h"
#include "support/service_standin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

// The steps run in order: keep the configuration for the assertions, report the start, then stay
// alive so that the core counts as running until it is stopped.
const char* const KEEP_CONFIG = "keep-config kept.json\nprint sing-box started\nhang\n";

class ControllerConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h.core.script(KEEP_CONFIG);
    // The nodes answer to the fingerprints "fp-1" and "fp-2". A test that selects nothing connects
    // to the first one, so one.example is the default server here.
    h.set_nodes({test_node(1, "one.example"), test_node(2, "two.example")});
  }

  // The configuration of the stand-in's last start.
  nlohmann::json kept_config() const { return nlohmann::json::parse(read_file(h.core.runtime_file("kept.json"))); }
  // Finds the outbound by its tag rather than by position, because the configuration holds others
  // beside it. An outbound without a tag reads as "" and is passed over; with no match the result
  // is empty and the comparison in the test fails.
  std::string kept_server() const {
    nlohmann::json config = kept_config();
    for (const auto& outbound : config.at("outbounds")) {
      if (outbound.value("tag", "") == "proxy") return outbound.at("server").get<std::string>();
    }
    return {};
  }
  // Tells the modes apart by the first inbound: "mixed" in proxy mode, "tun" in TUN mode.
  std::string kept_inbound_type() const { return kept_config().at("inbounds").at(0).at("type").get<std::string>(); }
  // Searches the serialized route section for the rule set's name, wherever it occurs. The route
  // mode "rules" leaves it there and "global" does not, so one text search tells them apart.
  bool kept_routes_by_rules() const { return kept_config().at("route").dump().find("geoip-cn") != std::string::npos; }

  void connect() { run_until_complete(h->connect_selected()); }

  // GoogleTest builds a new fixture for each test, so runs, calls and saved state start from
  // nothing. `h->` acts on the controller, `h.` on the fakes and files around it.
  ControllerHarness h;
};

TEST_F(ControllerConnectionTest, ConnectsTheSelectedNodeAndDisconnects) {
  h->select_node("fp-2");
  // Created after the selection, so that the list below starts with the connect's own signals.
  SignalLog log(*h.controller);
  connect();
  EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED);
  EXPECT_THAT(log.events(), ElementsAre("connection_changed connecting", "connection_changed connected"));
  EXPECT_EQ(kept_server(), "two.example");
  EXPECT_EQ(kept_inbound_type(), "mixed");
  EXPECT_TRUE(kept_routes_by_rules());
  EXPECT_TRUE(h->singbox.is_running());
  EXPECT_EQ(h.saved_state().selected_node_fingerprint, "fp-2") << "saved once connected";
  EXPECT_TRUE(h.proxy->calls.empty()) << "proxy mode leaves the system proxy to the core";

  log.clear();
  run_until_complete(h->disconnect());
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_FALSE(h->singbox.is_running());
  EXPECT_THAT(log.events(), ElementsAre("connection_changed disconnected"));
  EXPECT_EQ(h.proxy->calls, (std::vector<std::string>{"disable", "announce_change"}));

  // Already down: the stop has nothing to do, the rest runs again; the system proxy holds
  // nothing of ours any more, so nothing is announced.
  run_until_complete(h->disconnect());
  EXPECT_THAT(log.events(), ElementsAre("connection_changed disconnected", "connection_changed disconnected"));
  EXPECT_EQ(h.proxy->calls, (std::vector<std::string>{"disable", "announce_change", "disable"}));
}

TEST_F(ControllerConnectionTest, TheUsersOwnSystemProxySurvivesConnectingAndQuitting) {
  h.proxy->server = "proxy.corp.example:3128";
  for (const char* mode : {"proxy", "tun"}) {
    h->state.proxy_mode = mode;
    // Without rights the "tun" pass would ask for an elevated copy instead of reaching CONNECTED.
    h.elevation->admin = true;
    connect();
    ASSERT_EQ(h->connection_state, ConnectionState::CONNECTED) << mode;
    run_until_complete(h->disconnect());
  }
  // Quits after the disconnects, so the synchronous shutdown meets a connection that is already
  // down and must still spare the user's proxy.
  h->shutdown_sync();
  EXPECT_EQ(h.proxy->server, "proxy.corp.example:3128");
  EXPECT_EQ(h.proxy->ours, (std::vector<platform::ProxyAddress>{{"127.0.0.1", 2080}})) << "the templates' inbound";
}

TEST_F(ControllerConnectionTest, TheEffectiveAddressAndTheModesGoIntoTheConfiguration) {
  // The switches are written straight into the state, so no setter saves or reconnects before the
  // connect under test.
  h->state.sync_with_server_address = false;
  h->state.allow_manual_address_edit = true;
  h->set_manual_address("fp-1", "  10.9.8.7\t");
  h->state.route_mode = "global";
  connect();
  EXPECT_EQ(kept_server(), "10.9.8.7");
  EXPECT_FALSE(kept_routes_by_rules());
  run_until_complete(h->disconnect());
}

TEST_F(ControllerConnectionTest, FailuresOfTheAttemptEndInTheErrorStateWithTheirText) {
  struct Case {
    const char* label;
    const char* script;
    std::string route_mode;
    std::string status;  // empty: the core's own words, checked below
  };
  // The two cases fail at different stages. In the first the core starts, prints its reason and
  // exits with 1, and that line becomes the status. In the second the script would run well, so
  // the error can come only from the missing template.
  const Case cases[] = {
      {"the core exits", "print fatal: bad outbound\nexit 1\n", "rules", "fatal: bad outbound"},
      {"no template for the mode", KEEP_CONFIG, "sideways",
       "No configuration template for route mode \"sideways\" and proxy mode \"proxy\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A harness of its own for each case: a state file or core left by the one before would blur
    // the checks at the end of the loop.
    ControllerHarness fresh;
    fresh.core.script(c.script);
    fresh.set_nodes({test_node(1, "one.example")});
    fresh->state.route_mode = c.route_mode;
    LogCapture captured;
    SignalLog log(*fresh.controller);
    run_until_complete(fresh->connect_selected());
    EXPECT_EQ(fresh->connection_state, ConnectionState::ERROR);
    // The status text comes before the error state, so whoever reacts to the state change already
    // has the reason.
    EXPECT_THAT(log.events(),
                ElementsAre("connection_changed connecting", "status_message " + c.status, "connection_changed error"));
    // The log entry is the same for both cases; the particular reason travels in the status
    // message.
    EXPECT_EQ(captured.messages("quorvane.controller", "ERROR"), std::vector<std::string>{"Failed to connect"});
    EXPECT_FALSE(fresh->singbox.is_running());
    EXPECT_FALSE(std::filesystem::exists(fresh.paths.state_file)) << "nothing saved before the core is up";
  }
}

TEST_F(ControllerConnectionTest, ThePowerButtonFollowsTheConnectionState) {
  SignalLog log(*h.controller);
  // The state is set by hand and no task is running, so this shows that the state alone is enough
  // to turn away both the button and a direct connect.
  h->connection_state = ConnectionState::CONNECTING;
  run_until_complete(h->toggle_connection());
  EXPECT_TRUE(log.events().empty()) << "ignored while connecting";
  run_until_complete(h->connect_selected());
  EXPECT_TRUE(log.events().empty()) << "a second attempt waits for the first";
  EXPECT_EQ(h.core.runs(), 0);

  // From the error state the button goes the way of a disconnect, system proxy included, which
  // accounts for the two proxy calls below. It takes a second press to connect.
  h->connection_state = ConnectionState::ERROR;
  h.proxy->calls.clear();
  run_until_complete(h->toggle_connection());
  EXPECT_THAT(log.events(), ElementsAre("connection_changed disconnected")) << "the error is cleared, no connect";
  EXPECT_EQ(h.core.runs(), 0);
  EXPECT_EQ(h.proxy->calls.size(), 2u);

  log.clear();
  run_until_complete(h->toggle_connection());
  EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED);
  EXPECT_EQ(h.core.runs(), 1);
  run_until_complete(h->toggle_connection());
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_THAT(log.events(), ElementsAre("connection_changed connecting", "connection_changed connected",
                                        "connection_changed disconnected"));
}

TEST_F(ControllerConnectionTest, ANodelessAttemptChangesNothing) {
  // Replaces the two nodes from SetUp, which leaves the attempt nothing to connect to. It must
  // return before it announces or saves anything.
  h.set_nodes({});
  SignalLog log(*h.controller);
  connect();
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_FALSE(std::filesystem::exists(h.paths.state_file));
}

TEST_F(ControllerConnectionTest, TunModeWithoutRightsHandsOverToAnElevatedCopy) {
  h->state.proxy_mode = "tun";
  // Both answers leave the mode saved and the connection down; they differ in whether this program
  // asks to exit. Exiting after a declined prompt would leave the user with no program at all.
  for (bool started : {true, false}) {
    SCOPED_TRACE(started ? "copy started" : "elevation declined");
    h.elevation->start_answer = started;
    // The harness lives through both passes, so the earlier start is dropped to keep the count at
    // one and index 0 on this pass.
    h.elevation->starts.clear();
    SignalLog log(*h.controller);
    connect();
    ASSERT_EQ(h.elevation->starts.size(), 1u);
    EXPECT_EQ(h.elevation->starts[0].arguments, std::vector<std::string>{"--resume-connect"});
    EXPECT_EQ(log.events(), started ? std::vector<std::string>{"request_exit"} : std::vector<std::string>{});
    // Read as the copy reads it, without waiting for the store's writer: saved at once.
    EXPECT_EQ(StateStore(h.paths).load_state().proxy_mode, "tun") << "saved for the copy to read";
    EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  }
  EXPECT_EQ(h.core.runs(), 0);
  EXPECT_TRUE(h.proxy->calls.empty());
}

TEST_F(ControllerConnectionTest, TunModeEndsTheProgramsInTheWayFirst) {
  h->state.proxy_mode = "tun";
  h.elevation->admin = true;
  // The answer lists 41 before 40, yet the kills and messages below go 40, then 41. The null path
  // of v2rayN drops the "from ..." part of its text.
  h.processes->query_answer.standard_output = R"([{"ProcessName":"sing-box","Id":41,"Path":"C:\\tools\\sing-box.exe"},
                                                  {"ProcessName":"v2rayN","Id":40,"Path":null}])";
  LogCapture captured;
  SignalLog log(*h.controller);
  // The steady clock is used because a change of the wall clock could make the measured pause too
  // short or too long.
  auto began = std::chrono::steady_clock::now();
  connect();
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s) << "a pause after ending programs";
  EXPECT_EQ(h.processes->kills, (std::vector<std::int64_t>{40, 41}));
  EXPECT_THAT(log.events(), ElementsAre("status_message Closed programs that block TUN mode: v2rayN (PID 40); "
                                        "sing-box (PID 41) from C:\\tools\\sing-box.exe",
                                        "connection_changed connecting", "connection_changed connected"));
  // The log quotes the list entries and escapes their backslashes, so C:\tools appears with
  // doubled backslashes here, while the status message above shows single ones.
  EXPECT_EQ(captured.messages("quorvane.controller", "WARNING"),
            std::vector<std::string>{
                "Terminated Tun conflicts: ['v2rayN (PID 40)', 'sing-box (PID 41) from C:\\\\tools\\\\sing-box.exe']"});
  EXPECT_EQ(h.proxy->calls, (std::vector<std::string>{"disable", "announce_change"})) << "cleared before the search";
  EXPECT_EQ(kept_inbound_type(), "tun");
  run_until_complete(h->disconnect());
}

TEST_F(ControllerConnectionTest, TunModeStopsWhenAProgramCannotBeEnded) {
  h->state.proxy_mode = "tun";
  h.elevation->admin = true;
  // A single program arrives as a bare object instead of an array of one, and must be understood
  // as well.
  h.processes->query_answer.standard_output = R"({"ProcessName":"v2rayN","Id":40})";
  // A command that ran and failed: exit code 1, no output, and the reason on the error stream. The
  // resume test below covers a kill that could not run at all.
  h.processes->kill_answers[40] = {1, "", "Access is denied."};
  // Starting from the error state makes the end visible: the refused attempt moves it to
  // disconnected and announces that, without ever showing "connecting".
  h->connection_state = ConnectionState::ERROR;
  LogCapture captured;
  SignalLog log(*h.controller);
  connect();
  EXPECT_THAT(log.events(), ElementsAre("status_message Programs that block TUN mode could not be closed: "
                                        "v2rayN (PID 40). Close them and try again.",
                                        "connection_changed disconnected"));
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_EQ(h.core.runs(), 0);
  auto warnings = captured.messages("quorvane.controller", "WARNING");
  // The whole list is compared, so a "Terminated" warning for a program that is still running
  // would fail here too.
  EXPECT_EQ(warnings, std::vector<std::string>{"Tun conflicts remain: ['v2rayN (PID 40)']"});
}

// A start with --resume-connect shows "connecting" from preload on; a resume connect that
// leaves without starting the core ends it, announced once.
TEST(ControllerResumeTest, AResumedTunConnectThatStartsNoCoreEndsDisconnected) {
  struct Case {
    const char* label;
    bool admin;
    bool copy_starts;
    const char* kill_failure;
    std::vector<std::string> events;
  };
  // The first two cases lack rights and turn on whether the copy starts. The third has rights, so
  // its copy_starts plays no part: no request_exit is expected, and the attempt ends at the
  // program that cannot be closed.
  const Case cases[] = {
      {"the elevated restart declined again", false, false, "", {"connection_changed disconnected"}},
      {"an elevated copy takes over", false, true, "", {"request_exit", "connection_changed disconnected"}},
      {"a kill that cannot run", true, true, "Command taskkill timed out after 10000 ms",
       {"status_message Programs that block TUN mode could not be closed: v2rayN (PID 40). Close them and try again.",
        "connection_changed disconnected"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ControllerHarness h;
    AppState saved;
    saved.proxy_mode = "tun";
    NodeVault cached;
    cached.nodes = {nlohmann::ordered_json{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#one"}, {"country_code", "JP"}}};
    // Written before the restart, because the new controller takes its mode and nodes from these
    // files during preload and the cache load.
    h.store(saved, cached);
    h.elevation->admin = c.admin;
    h.elevation->start_answer = false;  // the copy that preload asks for is declined
    h.processes->query_answer.standard_output = R"({"ProcessName":"v2rayN","Id":40})";
    h.processes->kill_failure = c.kill_failure;
    h.restart(/*resume_connect=*/true);
    ASSERT_TRUE(h->preload());
    run_until_complete(h->load_cached_data());
    ASSERT_EQ(h->connection_state, ConnectionState::CONNECTING);
    // Changed after preload has had its refusal, so this answer is for the request made by the
    // resumed connect.
    h.elevation->start_answer = c.copy_starts;

    // The restart and the preload are over by now. The "connecting" shown since then is not in the
    // log, and the expected events belong to the resumed connect alone.
    SignalLog log(*h.controller);
    run_until_complete(h->after_window_shown());
    EXPECT_EQ(log.events(), c.events);
    EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
    EXPECT_EQ(h.core.runs(), 0);
  }
}

// While one attempt clears the way for TUN mode, another one does not start beside it.
TEST_F(ControllerConnectionTest, TheTunPreparationCountsAsConnecting) {
  h->state.proxy_mode = "tun";
  h.elevation->admin = true;
  h.processes->query_answer.standard_output = R"({"ProcessName":"v2rayN","Id":40})";
  // Spawned rather than run to completion, so that the two calls below can arrive while this
  // attempt is still busy.
  auto first = async::spawn(h->connect_selected(), "first");
  // A recorded query means that the first attempt has reached the search for programs, before its
  // core has started.
  spin_until([&] { return !h.processes->queries.empty(); });
  run_until_complete(h->toggle_connection());
  run_until_complete(h->connect_selected());
  ASSERT_TRUE(spin_until([&] { return first.done(); }));
  first.result();
  // One query and one run show that neither the button nor the second connect began work of its
  // own, and that the button did not cancel the first attempt.
  EXPECT_EQ(h.processes->queries.size(), 1u);
  EXPECT_EQ(h.core.runs(), 1);
  EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED);
  run_until_complete(h->disconnect());
}

TEST_F(ControllerConnectionTest, AModeChangeRebuildsARunningConnection) {
  connect();
  SignalLog log(*h.controller);
  // The setter announces the new mode first and then takes the connection down and up again. The
  // new route is read from the configuration of that second start.
  run_until_complete(h->set_route_mode("global"));
  EXPECT_THAT(log.events(), ElementsAre("state_changed", "connection_changed disconnected", "connection_changed connecting",
                                        "connection_changed connected"));
  EXPECT_FALSE(kept_routes_by_rules());
  EXPECT_EQ(h.saved_state().route_mode, "global");

  h.elevation->admin = true;  // with rights a switch to TUN is like any other
  log.clear();
  run_until_complete(h->set_proxy_mode("tun"));
  // The same four signals as for the route mode: one state change and three steps of the
  // connection.
  EXPECT_EQ(log.events().size(), 4u);
  EXPECT_EQ(kept_inbound_type(), "tun");
  EXPECT_TRUE(h.elevation->starts.empty());
  run_until_complete(h->disconnect());

  // Down, or in error: stored, saved and announced, no connect.
  for (ConnectionState now : {ConnectionState::DISCONNECTED, ConnectionState::ERROR}) {
    h->connection_state = now;
    log.clear();
    run_until_complete(h->set_route_mode("rules"));
    run_until_complete(h->set_proxy_mode("proxy"));
    EXPECT_THAT(log.events(), ElementsAre("state_changed", "state_changed"));
  }
  // The three runs are the first connect, the rebuild for "global" and the rebuild for "tun". The
  // changes made while down or in error add none.
  EXPECT_EQ(h.core.runs(), 3);
  EXPECT_EQ(h.saved_state().proxy_mode, "proxy");
}

TEST_F(ControllerConnectionTest, SwitchingToTunWithoutRightsRelaunchesElevated) {
  // Not connected: the copy starts without connecting.
  SignalLog log(*h.controller);
  // The test leaves the harness without rights. As nothing is connected, the copy gets no
  // --resume-connect and will not connect by itself.
  run_until_complete(h->set_proxy_mode("tun"));
  ASSERT_EQ(h.elevation->starts.size(), 1u);
  EXPECT_TRUE(h.elevation->starts[0].arguments.empty());
  EXPECT_THAT(log.events(), ElementsAre("state_changed", "request_exit"));

  // Connected and declined: the connection stays up as it was; the mode reads "tun" anyway.
  run_until_complete(h->set_proxy_mode("proxy"));
  connect();
  h.elevation->start_answer = false;
  log.clear();
  run_until_complete(h->set_proxy_mode("tun"));
  ASSERT_EQ(h.elevation->starts.size(), 2u);
  // This time a connection is up, so the copy is told to resume it.
  EXPECT_EQ(h.elevation->starts[1].arguments, std::vector<std::string>{"--resume-connect"});
  EXPECT_THAT(log.events(), ElementsAre("state_changed"));
  EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED);
  // kept.json belongs to the last start, so "mixed" shows that the running core was not replaced,
  // although the saved mode below already reads "tun".
  EXPECT_EQ(kept_inbound_type(), "mixed");
  EXPECT_EQ(h.saved_state().proxy_mode, "tun");
  run_until_complete(h->disconnect());
}

TEST_F(ControllerConnectionTest, ACancelledAttemptStopsTheCoreItWasStarting) {
  // The pause of 2000 ms before the started line keeps the connect waiting long enough to be
  // cancelled in the middle.
  h.core.script("sleep 2000\nprint sing-box started\nhang\n");
  SignalLog log(*h.controller);
  auto attempt = async::spawn(h->connect_selected(), "connect");
  // One run means that the core process exists but has not yet reported its start, which is the
  // moment the cancel has to clean up after.
  ASSERT_TRUE(spin_until([&] { return h.core.runs() == 1; }));
  attempt.cancel();
  ASSERT_TRUE(spin_until([&] { return attempt.done(); }));
  EXPECT_TRUE(attempt.cancelled());
  EXPECT_THAT(log.events(), ElementsAre("connection_changed connecting", "connection_changed disconnected"));
  EXPECT_FALSE(h->singbox.is_running());
  // Waits longer than the script's 2000 ms, so a start that had carried on in the background would
  // show up as a running core.
  spin_for(2500ms);
  EXPECT_FALSE(h->singbox.is_running()) << "the start did not go on without the attempt";
}

// The stop of the core goes on without a disconnect that is cancelled while it waits for it:
// the connection ends disconnected all the same, also when the disconnect overtook a connect
// attempt, and the next connect is taken.
TEST_F(ControllerConnectionTest, ACancelledDisconnectStillEndsDisconnected) {
  connect();
  h.proxy->calls.clear();
  SignalLog log(*h.controller);
  auto task = async::spawn(h->disconnect(), "disconnect");
  // The core is already down here but the disconnect has not finished, so the cancel meets it
  // during its wait for the stop.
  ASSERT_TRUE(spin_until([&] { return !h->singbox.is_running(); }));
  task.cancel();
  ASSERT_TRUE(spin_until([&] { return task.done(); }));
  EXPECT_TRUE(task.cancelled());
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_THAT(log.events(), ElementsAre("connection_changed disconnected"));
  // The cancelled disconnect still completes its proxy work: both calls are there, as after an
  // undisturbed one.
  EXPECT_EQ(h.proxy->calls, (std::vector<std::string>{"disable", "announce_change"}));

  // The second half needs a connect that is still under way when the disconnect comes, hence the
  // slow start again.
  h.core.script("sleep 2000\nprint sing-box started\nhang\n");
  auto attempt = async::spawn(h->connect_selected(), "connect");
  ASSERT_TRUE(spin_until([&] { return h.core.runs() == 2; }));
  // Drops the attempt's "connecting", so that the list below shows what the disconnect causes.
  log.clear();
  auto overtaking = async::spawn(h->disconnect(), "disconnect");
  // The overtaken attempt ends by itself, without being cancelled, while the disconnect is still
  // waiting for the core.
  ASSERT_TRUE(spin_until([&] { return attempt.done(); }));
  attempt.result();
  ASSERT_FALSE(overtaking.done()) << "the core is still being stopped";
  overtaking.cancel();
  ASSERT_TRUE(spin_until([&] { return overtaking.done(); }));
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);
  // Two tasks wind down here, yet the end is announced a single time.
  EXPECT_THAT(log.events(), ElementsAre("connection_changed disconnected"));

  // Back to the quick start. This connect succeeds only if the two cancelled disconnects left
  // nothing behind that blocks a new attempt.
  h.core.script(KEEP_CONFIG);
  connect();
  EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED);
  EXPECT_EQ(h.core.runs(), 3);
  run_until_complete(h->disconnect());
}

// The elevated copy reads TUN mode from state.json: when it cannot be saved there, no copy is
// started, since it would come up in the old mode without a word, and the user is told why.
TEST_F(ControllerConnectionTest, NoElevatedCopyStartsWhenTunModeCannotBeSaved) {
  std::filesystem::create_directories(h.paths.state_file);  // where state.json belongs: no save succeeds
  const std::string told =
      "status_message TUN mode could not be saved, so the program was not restarted with administrator rights. "
      "Check that its data folder can be written.";
  SignalLog log(*h.controller);
  h->state.proxy_mode = "tun";
  connect();
  EXPECT_THAT(log.events(), ElementsAre(told));
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);

  // Leaves TUN mode so that the next call is a real change. Clearing the log afterwards drops the
  // signals of this step.
  run_until_complete(h->set_proxy_mode("proxy"));
  log.clear();
  run_until_complete(h->set_proxy_mode("tun"));
  EXPECT_THAT(log.events(), ElementsAre("state_changed", told));
  EXPECT_TRUE(h.elevation->starts.empty());
  EXPECT_EQ(h.core.runs(), 0);

  // A saved mode hands over as before.
  std::filesystem::remove(h.paths.state_file);
  log.clear();
  connect();
  EXPECT_THAT(log.events(), ElementsAre("request_exit"));
  EXPECT_EQ(h.saved_state().proxy_mode, "tun");
}

// Ending a program for TUN mode may leave the system proxy pointing at the local port it
// served; once nothing serves that port it is cleared like ours. A local proxy that is still
// served stays, and so does one elsewhere, which is never probed.
TEST_F(ControllerConnectionTest, TunModeClearsASystemProxyThatNothingServesAnyMore) {
  h->state.proxy_mode = "tun";
  h.elevation->admin = true;
  // Stays open for the whole test and counts its connections, so the last check can tell how often
  // the port was probed.
  LoopbackListener served;
  const std::string ended = std::to_string(closed_loopback_port());
  struct Case {
    std::string server;
    bool cleared;
  };
  // The first two name the same closed port, once bare and once with a scheme and "localhost";
  // both must be recognized as local and dead. The third is local but served, the fourth is not
  // local.
  const Case cases[] = {
      {"127.0.0.1:" + ended, true},
      {"http://localhost:" + ended, true},
      {"127.0.0.1:" + std::to_string(served.port()), false},
      {"proxy.corp.example:3128", false},
  };
  h.processes->query_answer.standard_output = R"({"ProcessName":"v2rayN","Id":40})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    h.proxy->server = c.server;
    h.proxy->calls.clear();
    connect();
    EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED);
    EXPECT_EQ(h.proxy->server.empty(), c.cleared);
    if (c.cleared) {
      // The first disable is the usual one before the search and finds nothing of ours. The second
      // comes once the dead port is known, removes the entry and is therefore followed by the
      // announcement.
      EXPECT_EQ(h.proxy->calls, (std::vector<std::string>{"disable", "disable", "announce_change"}));
    }
    run_until_complete(h->disconnect());
    // From the second case on no program is found, yet that case must still be cleared. The check
    // of the port therefore does not depend on a program having been ended in the same connect.
    h.processes->query_answer.standard_output.clear();  // ended once
  }
  // Only the third case may touch the listener: the closed port is another one and the remote
  // proxy is not probed. The wait allows for the connection being accepted late.
  EXPECT_TRUE(spin_until([&] { return served.accepted() == 1; })) << "the served port was asked once";
}

// The rule-set refresh that follows each connect, against the service stand-in's rule sets.
class ControllerRulesetTest : public ControllerConnectionTest {
 protected:
  void SetUp() override {
    ControllerConnectionTest::SetUp();
    standin.serve_rule_sets(geosite, geoip);
    // A reference into the controller's own updater, so the settings below apply to the refresh
    // that the connects start.
    RulesetUpdaterOptions& options = h->ruleset_updater.options;
    options.geosite_url = standin.geosite_url();
    options.geoip_url = standin.geoip_url();
    options.retry_count = 2;
    // Short enough to wait for in a test, long enough for a disconnect to arrive between two
    // attempts.
    options.retry_interval = 300ms;
  }
  // Worked out anew at each call with the program's own date function, so the comparison follows
  // the same calendar as the saved date.
  std::string today() const { return util::cst_date(util::system_now()); }
  std::size_t geosite_downloads() const { return standin.requests_to(ServiceStandin::kGeositePath).size(); }

  // Members of the derived fixture are destroyed before the base's harness, so the controller
  // outlives this server. The tests end with a disconnect, which also cancels a refresh still in
  // progress.
  ServiceStandin standin;
  QByteArray geosite = sample_rule_set("geosite rules");
  QByteArray geoip = sample_rule_set("geoip rules");
};

TEST_F(ControllerRulesetTest, AConnectRefreshesTheRuleSetsOnceADay) {
  connect();
  // The connect returns without waiting for the refresh, so the saved date is polled as the sign
  // that it is complete.
  ASSERT_TRUE(spin_until([&] { return h.saved_state().last_ruleset_update_date == today(); }));
  EXPECT_EQ(read_file(h.core.runtime_file("geoip-cn.srs")), geoip.toStdString());
  run_until_complete(h->disconnect());

  connect();  // already done today
  spin_for(200ms);
  // One download after two connects: the date saved by the first made the second skip the refresh.
  EXPECT_EQ(geosite_downloads(), 1u);
  run_until_complete(h->disconnect());
}

TEST_F(ControllerRulesetTest, ADisconnectCancelsTheRefreshAndTheNextConnectStartsAnother) {
  // Fails a single request, so the retry would succeed if it were made. That makes a missing
  // second download proof of the cancellation.
  standin.fail_next(ServiceStandin::kGeositePath, 1, HttpResponse{503, {}, "busy"});
  connect();
  // The first attempt failed; the task waits for its retry.
  ASSERT_TRUE(spin_until([&] { return geosite_downloads() == 1; }));
  run_until_complete(h->disconnect());
  // Longer than the 300 ms retry interval, so a retry that survived the disconnect would have been
  // counted.
  spin_for(500ms);
  EXPECT_EQ(geosite_downloads(), 1u) << "no retry after the disconnect";
  // The date must stay unset after a cancelled refresh; otherwise the next connect would take
  // today's work as done.
  EXPECT_FALSE(h.saved_state().last_ruleset_update_date.is_string());

  connect();
  ASSERT_TRUE(spin_until([&] { return h.saved_state().last_ruleset_update_date == today(); }));
  // One request failed before the disconnect and one succeeded after the new connect.
  EXPECT_EQ(geosite_downloads(), 2u);
  run_until_complete(h->disconnect());
}

TEST_F(ControllerRulesetTest, AStateThatCannotBeSavedIsLoggedOnce) {
  LogCapture captured;
  connect();
  // The connect's own save is on disk; the refresh has not run yet: its save meets a folder
  // where state.json was.
  h->state_store.flush();
  // The file has to go before a folder can take its name. With the folder in place, the save at
  // the end of the refresh cannot succeed.
  std::filesystem::remove(h.paths.state_file);
  std::filesystem::create_directory(h.paths.state_file);
  ASSERT_TRUE(spin_until([&] { return !captured.messages("quorvane.services.state_store", "WARNING").empty(); }));
  auto warnings = captured.messages("quorvane.services.state_store", "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to save state: ")) << warnings[0];
  // The store has already reported the failure, so the controller adds no warning of its own.
  EXPECT_TRUE(captured.messages("quorvane.controller", "WARNING").empty());
  EXPECT_EQ(h->state.last_ruleset_update_date, today()) << "kept for the next save";
  run_until_complete(h->disconnect());
}

TEST_F(ControllerConnectionTest, TheAwaitableShutdownStopsBothCoresAndClearsTheProxy) {
  connect();
  // Starts the second core by hand with the configuration just kept, so that the shutdown has two
  // running processes to stop.
  run_until_complete(h->sync_proxy_singbox.start(read_file(h.core.runtime_file("kept.json"))));
  SignalLog log(*h.controller);
  run_until_complete(h->shutdown());
  EXPECT_THAT(log.events(), ElementsAre("connection_changed disconnected"));
  EXPECT_FALSE(h->singbox.is_running());
  EXPECT_FALSE(h->sync_proxy_singbox.is_running());
  // The proxy is cleared twice on the way down. The second disable finds nothing of ours left, so
  // no second announcement follows.
  EXPECT_EQ(h.proxy->calls, (std::vector<std::string>{"disable", "announce_change", "disable"}));
}

}  // namespace
