// The controller's synchronisations against the service stand-in over HTTPS, with the
// proxy-core stand-in as the connection's core and as the temporary synchronisation proxy.

#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/util/text.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"
#include "support/service_standin.h"

#include <QTcpServer>

#include <memory>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;
using Names = std::vector<std::string>;

namespace {

// A core that reports ready and runs until stopped; "serve" makes it an HTTP proxy too.
const std::string READY_CORE = "run *\nprint sing-box started\nhang\n";
// READY_CORE prints the ready line too but has no serve line, so this script belongs to the tests
// where a request must really travel through the temporary core.
const std::string SERVING_CORE = "run *\nserve\nprint sing-box started\nhang\n";
// A ready core that keeps the configuration it was given.
const std::string KEEPING_CORE = "run *\nkeep-config kept.json\nprint sing-box started\nhang\n";

// The fixture joins a service and a controller configured for it. A typical test calls
// synchronise_once() to obtain nodes, scripts the core, makes the direct path fail, runs a
// synchronisation and then compares the complete list of emitted signals, so a missing, additional
// or reordered signal fails the test.
class ControllerSyncTest : public ::testing::Test {
 protected:
  // The two pictures have to be served before a synchronisation fetches the ads, because the first
  // test compares the cached file with these bytes. READY_CORE is the default script; a test that
  // needs another one replaces it before the core starts.
  ControllerSyncTest() {
    clear_proxy_environment();
    qunsetenv("QUORVANE_SERVER_OVERRIDE");
    fill_demo_data(service);
    service.files["/demo/ad-1.png"] = HttpResponse{200, {}, "picture one"};
    service.files["/demo/ad-2.png"] = HttpResponse{200, {}, "picture two"};
    harness.core.script(READY_CORE);
  }


  // The service refuses the server list for one whole attempt (its retries included).
  void fail_one_attempt() { service.fail_next("/api/servers", 5, HttpResponse::json(R"({"detail":"busy"})", 503)); }
  // A first synchronisation, so that nodes exist; the signal log starts after it.
  void synchronise_once() {
    // With the latency test on, another nodes_changed would follow sync_finished, as the first
    // test below shows, and the exact signal lists of the later tests would no longer match.
    controller->state.auto_test_latency_after_sync = false;
    run_until_complete(controller->sync_now());
    emitted.clear();
    // Tests that count requests, such as the one expecting no request to /api/ads, must not see
    // those of this preparatory run.
    service.server().clear_requests();
  }
  // ASSERT_EQ leaves only this helper when it fails; the calling test goes on with its next line.
  // The log is cleared last, so the connecting and connected signals of this step do not show up
  // in the caller's list.
  void connect() {
    run_until_complete(controller->connect_selected());
    ASSERT_EQ(controller->connection_state, ConnectionState::CONNECTED);
    emitted.clear();
  }
  // The request lines the temporary proxy carried.
  Names proxied_requests() const {
    // A closing newline leaves an empty last piece. Dropping it lets callers read empty() as
    // "nothing was carried yet", which the cancellation test polls for.
    Names lines = util::split(read_file(harness.core.runtime_file("standin-proxy.log")), '\n');
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
  std::vector<std::string> warnings() const { return log.messages("quorvane.controller", "WARNING"); }
  // The node port in the configuration of the connection's last start.
  std::int64_t kept_server_port() const {
    // Usable only after a start with KEEPING_CORE, since that script writes kept.json. A
    // configuration without an outbounds list makes at() throw, while an outbound without a tag is
    // merely passed over.
    ordered_json config = ordered_json::parse(read_file(harness.core.runtime_file("kept.json")));
    for (const auto& outbound : config.at("outbounds")) {
      if (outbound.value("tag", "") == "proxy") return outbound.at("server_port").get<std::int64_t>();
    }
    // No outbound is tagged proxy; 0 cannot equal the port of a node that was connected to, so the
    // comparison in the caller fails.
    return 0;
  }

  // The order of these members matters: options_for(service) needs the running service while the
  // harness is being built, and the signal log needs the controller. Destruction goes the other
  // way, so the signal log goes before the controller it listens to, and the controller before the
  // service.
  ServiceStandin service{HttpTestServer::Scheme::Https};
  ControllerHarness harness{false, options_for(service)};
  AppController* controller = harness.controller.get();
  SignalLog emitted{*controller};
  LogCapture log;
};

// The plain successful run: it starts with no nodes and ends with nodes, ads and selection adopted
// in memory and on disk.
TEST_F(ControllerSyncTest, AUserSynchronisationAdoptsAnnouncesAndMeasures) {
  run_until_complete(controller->sync_now());

  // All seven entries are compared in order. The latency test has already reported when sync_now()
  // completes, because nothing else is awaited before this check.
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "nodes_changed", "ads_changed", "state_changed", "sync_status_changed success", "sync_finished", "nodes_changed"}))
      << "the last: the latency test after the synchronisation";
  ASSERT_EQ(controller->nodes.size(), 4u);
  EXPECT_EQ(controller->nodes[0].latency_ms, -1) << "measured: nothing listens there";
  // Nothing was selected before, so the first node of the new list becomes the selection.
  EXPECT_EQ(controller->state.selected_node_fingerprint, controller->nodes[0].fingerprint);
  ASSERT_EQ(controller->ads.size(), 2u);
  EXPECT_EQ(read_file(controller->ads[0]["cache_file"].get<std::string>()), "picture one");
  AppState saved = harness.saved_state();
  EXPECT_TRUE(saved.today_sync_completed);
  EXPECT_EQ(saved.ads_state["items"], ordered_json(controller->ads));
  // The direct path worked, so no temporary core was started.
  EXPECT_EQ(harness.core.runs(), 0);
  EXPECT_TRUE(warnings().empty());
}

// There is no synchronise_once() here, so the node list is still empty. A temporary proxy needs a
// node to run on, hence the error of the direct attempt is the one that reaches the caller.
TEST_F(ControllerSyncTest, WithoutAnyNodeTheDirectFailureStands) {
  service.stop();
  ApiError error = api_error_of(failure_of(controller->sync_now()));
  EXPECT_EQ(error.message, "Failed to obtain server addresses");
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "sync_status_changed failed"}));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0], "Sync failed on direct path: Failed to obtain server addresses");
  EXPECT_EQ(harness.core.runs(), 0) << "no temporary core without a node";
}

// The five queued 503 answers are used up by the direct attempt and its retries, so the next
// request for the server list, which comes through the proxy, gets the normal answer. The first
// synchronisation is needed because it supplies the node for the temporary core.
TEST_F(ControllerSyncTest, ADirectFailureIsRetriedThroughTheTemporaryProxy) {
  synchronise_once();
  harness.core.script(SERVING_CORE);
  fail_one_attempt();

  run_until_complete(controller->sync_now());

  EXPECT_EQ(harness.core.runs(), 1);
  Names proxied = proxied_requests();
  ASSERT_FALSE(proxied.empty());
  // The service speaks HTTPS, so the proxy sees a request to open a tunnel to host and port, not
  // the paths asked for inside it.
  EXPECT_EQ(proxied[0], "CONNECT 127.0.0.1:" + std::to_string(service.server().port()));
  EXPECT_EQ(emitted.events().back(), "sync_finished");
  EXPECT_FALSE(controller->api_client.proxy_url().has_value()) << "the client's own setting is back";
  EXPECT_FALSE(controller->sync_proxy_singbox.is_running()) << "the temporary core is stopped";
  // Only the direct path left a warning; the second path succeeded and adds none.
  EXPECT_EQ(warnings(), (Names{"Sync failed on direct path: Failed to obtain server addresses"}));
}

TEST_F(ControllerSyncTest, ACancelledAttemptThroughTheProxyStillStopsTheCoreAndRestoresTheClient) {
  synchronise_once();
  harness.core.script(SERVING_CORE);
  fail_one_attempt();
  // The queued failures are meant for the direct attempt; this slow answer then keeps the proxied
  // one in flight long enough to be cancelled.
  service.route("/api/servers", [](const HttpRequest&) {
    HttpResponse slow = HttpResponse::json("{}");
    slow.delay = std::chrono::seconds(5);
    return slow;
  });
  auto sync = async::spawn(controller->sync_now(), "sync");
  // A line in the proxy's log proves that the core is up and the client already points to it.
  // Cancelling earlier could hit the direct attempt, where there is nothing to stop or restore.
  ASSERT_TRUE(spin_until([&] { return !proxied_requests().empty(); }));
  EXPECT_TRUE(controller->api_client.proxy_url().has_value());
  sync.cancel();
  // cancel() is only the request. The checks on the client and the core hold once the task has
  // finished its clean-up, so the test waits for done() first.
  ASSERT_TRUE(spin_until([&] { return sync.done(); }));
  EXPECT_TRUE(sync.cancelled());
  EXPECT_FALSE(controller->api_client.proxy_url().has_value());
  EXPECT_FALSE(controller->sync_proxy_singbox.is_running());
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing"})) << "a cancellation is no failure";
}

TEST_F(ControllerSyncTest, ATemporaryCoreThatFailsToStartGivesItsOwnError) {
  synchronise_once();
  // The core writes to its error output and exits before the ready line. That text becomes the
  // failure of the whole synchronisation, in place of the direct path's "Failed to obtain server
  // addresses".
  harness.core.script("run *\neprint bind: address already in use\nexit 1\n");
  fail_one_attempt();

  std::exception_ptr failure = failure_of(controller->sync_now());
  EXPECT_EQ(failure_text(failure), "bind: address already in use");
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "sync_status_changed failed"}));
  EXPECT_FALSE(controller->api_client.proxy_url().has_value());
  EXPECT_FALSE(controller->sync_proxy_singbox.is_running());
}

TEST_F(ControllerSyncTest, AConnectionNotDownIsTakenDownForTheSecondAttempt) {
  synchronise_once();
  // The state is set by hand and no core runs behind it. The synchronisation still announces
  // disconnected and makes its second attempt directly, which succeeds because the first one used
  // up the five failures. The log is cleared in each round so that both states are held to the
  // same complete list.
  for (ConnectionState state : {ConnectionState::ERROR, ConnectionState::CONNECTING}) {
    controller->connection_state = state;
    emitted.clear();
    fail_one_attempt();
    run_until_complete(controller->sync_now());
    EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "connection_changed disconnected", "nodes_changed", "ads_changed", "state_changed",
                                    "sync_status_changed success", "sync_finished"}))
        << state.value() << ": no reconnect, since it was not connected";
  }
  EXPECT_EQ(harness.core.runs(), 0) << "no temporary proxy";
}

TEST_F(ControllerSyncTest, AConnectionThatWasUpIsRebuiltOnTheNewList) {
  synchronise_once();
  connect();
  run_until_complete(controller->sync_now());
  // The reconnect comes after nodes_changed and sync_finished, so it works with the list just
  // adopted. Connecting any earlier would use the old one.
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "connection_changed disconnected", "nodes_changed", "ads_changed", "state_changed", "sync_status_changed success",
                                  "sync_finished", "connection_changed connecting", "connection_changed connected"}));
  EXPECT_EQ(controller->connection_state, ConnectionState::CONNECTED);
}

// A failed synchronisation that took a working connection down brings the very node back up
// (not the one selected meanwhile), then reports its failure.
TEST_F(ControllerSyncTest, AFailedSynchronisationBringsBackTheConnectionItTookDown) {
  synchronise_once();
  // Must be set before connect(), so that the first start and the later resumptions each leave
  // their configuration in kept.json.
  harness.core.script(KEEPING_CORE);
  connect();
  const std::int64_t connected_port = controller->nodes[0].port;
  // Changing the selection does not touch the running connection, but a resumption that simply
  // connected to the selected node would now pick the wrong one. The check goes by port, so it
  // proves something only while these two demo nodes have different ports.
  controller->select_node(controller->nodes[1].fingerprint);  // for the next connect
  emitted.clear();
  service.stop();

  EXPECT_EQ(api_error_of(failure_of(controller->sync_now())).message, "Failed to obtain server addresses");
  // The connection is up again before the failure is announced, so whoever reacts to the failed
  // status finds it connected.
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "connection_changed disconnected", "connection_changed connecting",
                                  "connection_changed connected", "sync_status_changed failed"}));
  EXPECT_EQ(kept_server_port(), connected_port);

  // The usage re-sync alike.
  emitted.clear();
  EXPECT_NE(failure_of(controller->sync_nodes_only()), nullptr);
  EXPECT_EQ(emitted.events().back(), "sync_status_changed failed");
  EXPECT_EQ(controller->connection_state, ConnectionState::CONNECTED);
  EXPECT_EQ(kept_server_port(), connected_port);
  // One start by connect() and one resumption after each of the two failed synchronisations; a
  // temporary core would have raised the count.
  EXPECT_EQ(harness.core.runs(), 3);
  run_until_complete(controller->disconnect());
}

// A connection that the user takes down while the synchronisation runs stays down.
TEST_F(ControllerSyncTest, AFailedSynchronisationLeavesAConnectionTheUserTookDown) {
  synchronise_once();
  connect();
  // The first answer comes late enough for the user's disconnect to land before it, even on
  // a loaded machine; the sync must not have taken the connection down itself.
  auto answered = std::make_shared<int>(0);
  service.route("/api/servers", [answered](const HttpRequest&) {
    HttpResponse busy = HttpResponse::json(R"({"detail":"busy"})", 503);
    // Only the first answer is held back; the retries fail at once and keep the test short.
    if ((*answered)++ == 0) busy.delay = std::chrono::seconds(2);
    return busy;
  });
  auto sync = async::spawn(controller->sync_now(), "sync");
  // The request has reached the service, so the disconnect below falls into the two seconds before
  // its answer.
  ASSERT_TRUE(spin_until([&] { return !service.requests_to("/api/servers").empty(); }));
  run_until_complete(controller->disconnect());
  ASSERT_TRUE(spin_until([&] { return sync.done(); }, std::chrono::seconds(30)));
  EXPECT_NE(sync.exception(), nullptr);
  EXPECT_EQ(controller->connection_state, ConnectionState::DISCONNECTED);
  // The single run is that of connect(): the synchronisation started neither a resumed connection
  // nor a temporary core.
  EXPECT_EQ(harness.core.runs(), 1);
  EXPECT_TRUE(emitted.named("connection_changed connecting").empty());
}

// Two synchronisations asked for at once (a forced one and the usage re-sync), whose direct
// path fails while the path through the temporary core works: they take turns, each through a
// core of its own that takes a while to get ready, and leave the client direct again.
TEST(ControllerSyncOverlapTest, OverlappingSynchronisationsTakeTurns) {
  clear_proxy_environment();
  qunsetenv("QUORVANE_SERVER_OVERRIDE");
  ServiceStandin service;  // plain http: the stand-in core's proxy marks what it carries
  fill_demo_data(service);
  ControllerHarness harness{false, options_for(service)};
  AppController* controller = harness.controller.get();
  controller->state.auto_test_latency_after_sync = false;
  // This run still meets the normal server list and supplies the nodes; the route set afterwards
  // refuses the direct path for good.
  run_until_complete(controller->sync_now());
  service.route("/api/servers", [&service](const HttpRequest& request) {
    // A request without a Via header came directly and is refused; one that the proxy carried gets
    // the list. Through an HTTPS tunnel the proxy could not add the header, which is why this test
    // uses plain http.
    if (!request.headers.contains("via")) return HttpResponse::json(R"({"detail":"busy"})", 503);
    HttpResponse answer = HttpResponse::json(service.servers.dump());
    answer.delay = std::chrono::milliseconds(200);
    return answer;
  });
  // The 300 ms before the ready line, together with the 200 ms of the answer, stretch each run so
  // that the second one would overlap the first if nothing held it back.
  harness.core.script("run *\nserve\nsleep 300\nprint sing-box started\nhang\n");
  SignalLog emitted(*controller);

  auto forced = async::spawn(controller->sync_now(), "forced");
  auto usage = async::spawn(controller->sync_nodes_only(), "usage");
  ASSERT_TRUE(spin_until([&] { return forced.done() && usage.done(); }, std::chrono::seconds(60)));
  EXPECT_EQ(forced.exception(), nullptr);
  EXPECT_EQ(usage.exception(), nullptr);
  // Taking turns shows as two closed pairs; overlapping runs would give syncing twice in a row.
  EXPECT_EQ(emitted.named("sync_status_changed"), (Names{"sync_status_changed syncing", "sync_status_changed success",
                                                       "sync_status_changed syncing", "sync_status_changed success"}));
  EXPECT_EQ(harness.core.runs(), 2);
  // Had the runs mixed, one could have taken the other's proxy address for the client's own
  // setting and put that back at its end.
  EXPECT_FALSE(controller->api_client.proxy_url().has_value());
  EXPECT_FALSE(controller->sync_proxy_singbox.is_running());
}

// An attempt still starting its core when a node re-sync takes the connection down ends
// quietly: no error state, no error text; the state is the disconnect's.
TEST_F(ControllerSyncTest, AConnectAttemptTakenDownByANodeResyncEndsQuietly) {
  synchronise_once();
  // Two seconds without the ready line keep the attempt waiting while the re-sync disconnects.
  harness.core.script("run *\nsleep 2000\nprint sing-box started\nhang\n");
  auto attempt = async::spawn(controller->connect_selected(), "connect");
  // Waiting for the start makes sure that there is a core to take down, not just an attempt about
  // to begin.
  ASSERT_TRUE(spin_until([&] { return harness.core.runs() == 1; }));
  run_until_complete(controller->sync_nodes_only());
  ASSERT_TRUE(spin_until([&] { return attempt.done(); }));
  EXPECT_EQ(attempt.exception(), nullptr);
  // No second connecting: an attempt that never reached connected is not resumed after the
  // re-sync.
  EXPECT_EQ(emitted.named("connection_changed"), (Names{"connection_changed connecting", "connection_changed disconnected"}));
  EXPECT_TRUE(emitted.named("status_message").empty());
  EXPECT_TRUE(log.messages("quorvane.controller", "ERROR").empty());
  EXPECT_EQ(controller->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_FALSE(controller->singbox.is_running());
}

TEST_F(ControllerSyncTest, ANodeResyncLeavesTheAdsAlone) {
  synchronise_once();
  // Emptied on purpose, so that ads refilled by the re-sync would show.
  controller->ads.clear();
  run_until_complete(controller->sync_nodes_only());
  // Compared with sync_now(), both ads_changed and sync_finished are absent.
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "nodes_changed", "state_changed", "sync_status_changed success"}));
  EXPECT_TRUE(controller->ads.empty());
  EXPECT_TRUE(service.requests_to("/api/ads").empty());
  EXPECT_EQ(service.node_requests().size(), 1u);
}

// Unlike sync_now(), which first tries with the state as it is, the node re-sync disconnects
// before its first attempt. That attempt is therefore already the direct one, and its failure
// leads to the temporary proxy, not to a second direct attempt.
TEST_F(ControllerSyncTest, ANodeResyncDuringAConnectAttemptDisconnectsFirstAndDoesNotResume) {
  synchronise_once();
  harness.core.script(SERVING_CORE);
  controller->connection_state = ConnectionState::CONNECTING;
  fail_one_attempt();
  run_until_complete(controller->sync_nodes_only());
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "connection_changed disconnected", "nodes_changed", "state_changed", "sync_status_changed success"}));
  EXPECT_EQ(harness.core.runs(), 1) << "down by then: the retry goes through the temporary proxy";
}

TEST_F(ControllerSyncTest, ANodeResyncWhileConnectedReconnects) {
  synchronise_once();
  connect();
  run_until_complete(controller->sync_nodes_only());
  // The reconnect follows the success status directly, as a node re-sync emits no sync_finished.
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "connection_changed disconnected", "nodes_changed", "state_changed", "sync_status_changed success",
                                  "connection_changed connecting", "connection_changed connected"}));
}

TEST_F(ControllerSyncTest, ANodeResyncWithoutAnswerFails) {
  // Here the server list is answered and the node request fails, hence the different message. No
  // earlier synchronisation supplied nodes, so there is no temporary proxy to fall back on.
  service.fail_next("/api/nodes/request", 5, HttpResponse::json(R"({"detail":"busy"})", 503));
  EXPECT_EQ(api_error_of(failure_of(controller->sync_nodes_only())).message, "No available server for node sync");
  EXPECT_EQ(emitted.events(), (Names{"sync_status_changed syncing", "sync_status_changed failed"}));
}

// A service that answers a byte now and then holds neither path past the synchronisation's
// time limit: the direct attempt and the one through the temporary proxy each end at it.
TEST_F(ControllerSyncTest, ATricklingServiceEndsTheSynchronisationOnBothPathsWithinTheLimit) {
  // The limit is part of the options a controller is built with, so the test needs a harness of
  // its own; it shares only the service with the fixture.
  ControllerOptions options = options_for(service);
  options.sync.time_limit = 1s;
  ControllerHarness limited(false, options);
  limited.core.script(SERVING_CORE);
  // The node is put in by hand, so the temporary core has something to run on without a first
  // synchronisation.
  limited.set_nodes({test_node(1, "127.0.0.1")});
  SignalLog announced(*limited.controller);
  // 1002 bytes at one per 100 ms take about 100 seconds. Data keeps arriving, so a timeout on
  // silence would not fire; only a limit on the whole attempt ends it. The leading blanks keep the
  // text valid JSON.
  HttpResponse trickle = HttpResponse::json(std::string(1000, ' ') + "{}");
  trickle.piece_size = 1;
  trickle.piece_pause = 100ms;
  service.route("/api/servers", [trickle](const HttpRequest&) { return trickle; });

  auto handle = async::spawn(limited->sync_now());
  const bool ended = spin_until([&] { return handle.done(); }, 20s);
  // Cancelled before the assertion below leaves the test, so that the overdue task is not simply
  // left running.
  if (!ended) handle.cancel();
  ASSERT_TRUE(ended) << "still syncing after 20 s";
  EXPECT_EQ(failure_text(handle.exception()), "Failed to obtain server addresses");
  EXPECT_EQ(limited.core.runs(), 1) << "the second attempt went through the temporary proxy";
  // The limit covers the attempt as a whole, retries included, so neither path gets to ask again.
  EXPECT_EQ(service.requests_to("/api/servers").size(), 2u) << "one request on each path";
  EXPECT_EQ(announced.named("sync_status_changed"), (Names{"sync_status_changed syncing", "sync_status_changed failed"}));
}

TEST(FreeLocalPortTest, ThePortIsFreeForTheCoreToTake) {
  int port = AppController::_find_free_local_port();
  ASSERT_GT(port, 0);
  QTcpServer server;
  // Listening succeeds only if the search has closed its own socket. The core is a separate
  // process that binds the port itself, so it needs the number and not an open socket.
  EXPECT_TRUE(server.listen(QHostAddress::LocalHost, static_cast<quint16>(port))) << "nothing of ours holds it";
}

// The users who need the fall-back most are those behind a proxy: a local socket never goes
// through it.
TEST(FreeLocalPortTest, AConfiguredProxyIsNotInTheWay) {
  ScopedEnv env;
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    env.set(name, "http://127.0.0.1:9");
  }
  // An exception list that names the local host would keep the proxy out of play, and the test
  // would pass without proving anything.
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  EXPECT_GT(AppController::_find_free_local_port(), 0);
}

}  // namespace
