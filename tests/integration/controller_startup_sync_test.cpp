// The controller's start-up once the window is up: the start-up synchronisation against the
// service stand-in, the resume connect, the owed latency test and the background start-up.

#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;
using Names = std::vector<std::string>;

namespace {

const Names SNAPSHOT_DISCONNECTED = {"language_changed", "nodes_changed", "ads_changed", "state_changed", "connection_changed disconnected"};

// Joins the parts in order, so a test can place the fixed snapshot between the signals specific to
// its case.
Names concat(std::initializer_list<Names> parts) {
  Names out;
  for (const Names& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

class StartupSyncTest : public ::testing::Test {
 protected:
  // The members exist before this body runs, but the controller under test is built later, in
  // start. The environment is therefore clean by then, and a proxy set on the machine cannot
  // divert the requests.
  StartupSyncTest() {
    clear_proxy_environment();
    qunsetenv("QUORVANE_SERVER_OVERRIDE");
    fill_demo_data(service);
    // Must follow fill_demo_data, which supplies ads of its own; with an empty list there are no
    // pictures to download.
    service.ads = {{"items", ordered_json::array()}};
    harness.core.script("run *\nprint sing-box started\nhang\n");
  }

  // The program's next start: a new controller on the same folders.
  AppController* start(bool resume_connect = false) {
    // The old log is attached to the controller that restart replaces, so it goes first. The new
    // log is attached after the restart and misses what is emitted while the controller is built.
    emitted.reset();
    harness.restart(resume_connect);
    emitted = std::make_unique<SignalLog>(*harness.controller);
    return harness.controller.get();
  }
  // What a synchronisation earlier today left: nodes and account data in the vault.
  void synchronised_earlier_today() {
    AppController* earlier = start();
    ASSERT_TRUE(preload(earlier));
    // Off for this synchronisation, so that it brings no latency test with it; the setter turns it
    // on again for the next start.
    earlier->state.auto_test_latency_after_sync = false;
    run_until_complete(earlier->sync_now());
    earlier->set_auto_latency(true);
    // Forgets the requests made here, so that a later check for no requests speaks of the next
    // start alone.
    service.server().clear_requests();
  }
  // preload, then the cached nodes as the start-up task reads them.
  static bool preload(AppController* controller) {
    if (!controller->preload()) return false;
    run_until_complete(controller->load_cached_data());
    return true;
  }
  const Names& names() const { return emitted->events(); }
  void clear() { emitted->clear(); }

  // The order matters: the harness takes its options from the service, so the service is built
  // first. Destruction runs backwards, and the signal log goes before the harness that holds its
  // controller.
  ServiceStandin service{HttpTestServer::Scheme::Https};
  ControllerHarness harness{false, options_for(service)};
  std::unique_ptr<SignalLog> emitted;
  LogCapture log;
};

TEST_F(StartupSyncTest, TheStartupSynchronisationAnnouncesEverythingOnceThenOwesALatencyTest) {
  AppController* controller = start();
  ASSERT_TRUE(preload(controller));
  clear();

  EXPECT_TRUE(run_until_complete(controller->initialize()));
  // Eight signals in all: one for the beginning, the five of the snapshot, and two for the end. A
  // snapshot sent twice would make it thirteen.
  EXPECT_EQ(names(), concat({{"sync_status_changed syncing"}, SNAPSHOT_DISCONNECTED, {"sync_status_changed success", "sync_finished"}}));
  EXPECT_EQ(controller->nodes.size(), 4u);
  EXPECT_TRUE(harness.saved_state().today_sync_completed);

  clear();
  run_until_complete(controller->after_window_shown());
  EXPECT_EQ(names(), (Names{"nodes_changed"})) << "the owed latency test";
  // -1 marks a probe that failed, so the test did run although the node cannot be reached.
  EXPECT_EQ(controller->nodes[0].latency_ms, -1);
  clear();
  run_until_complete(controller->after_window_shown());
  EXPECT_TRUE(names().empty()) << "owed once";
}

TEST_F(StartupSyncTest, AFailedStartupSynchronisationIsReportedAndStillFinishes) {
  AppController* controller = start();
  ASSERT_TRUE(preload(controller));
  clear();
  service.stop();

  // The result says whether the start goes on, not whether the synchronisation worked; it is false
  // in the test where an elevated copy takes over.
  EXPECT_TRUE(run_until_complete(controller->initialize()));
  EXPECT_EQ(names(), concat({{"sync_status_changed syncing", "status_message Failed to obtain server addresses"},
                             SNAPSHOT_DISCONNECTED,
                             {"sync_status_changed failed", "sync_finished"}}));
  auto errors = log.matching("[ERROR] quorvane.controller: Startup sync failed");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Failed to obtain server addresses"), std::string::npos) << "with its report";
  clear();
  run_until_complete(controller->after_window_shown());
  EXPECT_TRUE(names().empty()) << "no latency test owed";
}

TEST_F(StartupSyncTest, BeforePreloadItPreloadsAndStopsWhenAnElevatedCopyTakesOver) {
  AppState state;
  state.proxy_mode = "tun";
  // Stored before start, because the new controller reads the tun mode from disk.
  harness.store(state, NodeVault());
  AppController* controller = start();
  EXPECT_FALSE(run_until_complete(controller->initialize()));
  EXPECT_EQ(names(), (Names{"status_message Tun mode requires administrator; relaunching.", "request_exit"}));
  // The hand-over comes before the synchronisation, so the service is not asked.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(StartupSyncTest, AConnectionThatWasUpIsTakenDownAndBroughtBack) {
  synchronised_earlier_today();
  AppController* controller = start();
  ASSERT_TRUE(preload(controller));
  run_until_complete(controller->connect_selected());
  ASSERT_EQ(controller->connection_state, ConnectionState::CONNECTED);
  clear();

  EXPECT_TRUE(run_until_complete(controller->initialize()));
  // The connection goes down before the snapshot, which therefore reports it as disconnected, and
  // comes back after sync_finished.
  EXPECT_EQ(names(), concat({{"sync_status_changed syncing", "connection_changed disconnected"},
                             SNAPSHOT_DISCONNECTED,
                             {"sync_status_changed success", "sync_finished", "connection_changed connecting", "connection_changed connected"}}));
  EXPECT_TRUE(service.requests().empty()) << "today's data came from the vault";
}

TEST_F(StartupSyncTest, AFailedStartupSynchronisationBringsBackTheConnectionItTookDown) {
  synchronised_earlier_today();
  AppController* controller = start();
  ASSERT_TRUE(preload(controller));
  controller->state.today_sync_completed = false;  // the service must be asked
  run_until_complete(controller->connect_selected());
  ASSERT_EQ(controller->connection_state, ConnectionState::CONNECTED);
  service.stop();
  clear();

  EXPECT_TRUE(run_until_complete(controller->initialize()));
  Names snapshot_connected = SNAPSHOT_DISCONNECTED;
  // The connection is back before the snapshot is sent, so the last entry differs from the
  // constant.
  snapshot_connected.back() = "connection_changed connected";
  EXPECT_EQ(names(), concat({{"sync_status_changed syncing", "connection_changed disconnected", "connection_changed connecting",
                              "connection_changed connected", "status_message Failed to obtain server addresses"},
                             snapshot_connected,
                             {"sync_status_changed failed", "sync_finished"}}));
  // One run for connect_selected and one for the connection brought back.
  EXPECT_EQ(harness.core.runs(), 2);
}

TEST_F(StartupSyncTest, AnErrorStateIsNoConnectionToBringBack) {
  synchronised_earlier_today();
  AppController* controller = start();
  ASSERT_TRUE(preload(controller));
  controller->state.today_sync_completed = false;  // the service must be asked
  // Set by hand without starting a core, so that a single run counted at the end would mean an
  // unwanted reconnect.
  controller->connection_state = ConnectionState::ERROR;
  service.fail_next("/api/servers", 5, HttpResponse::json(R"({"detail":"busy"})", 503));
  clear();

  EXPECT_TRUE(run_until_complete(controller->initialize()));
  Names expected = concat({{"sync_status_changed syncing", "connection_changed disconnected"}, SNAPSHOT_DISCONNECTED, {"sync_status_changed success", "sync_finished"}});
  EXPECT_EQ(names(), expected) << "the fall-back took it down; no reconnect";
  EXPECT_EQ(harness.core.runs(), 0);
}

TEST_F(StartupSyncTest, AnEmptyNodeListOwesNoLatencyTestAndEndsAPendingResume) {
  // The service has no nodes while the vault holds one, so the resume is pending on a node that
  // the synchronisation then removes.
  service.nodes = ordered_json::array();
  NodeVault cached;
  cached.nodes = {ordered_json{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#old"}, {"country_code", "JP"}}};
  harness.store(AppState(), cached);
  AppController* controller = start(/*resume_connect=*/true);
  ASSERT_TRUE(preload(controller));
  ASSERT_EQ(controller->connection_state, ConnectionState::CONNECTING);
  // Unlike in the fast-path test, no synchronisation was made earlier today, so the resume has to
  // wait for one.
  ASSERT_FALSE(controller->should_fast_resume_connect());

  EXPECT_TRUE(run_until_complete(controller->initialize()));
  EXPECT_TRUE(controller->nodes.empty());
  clear();
  run_until_complete(controller->after_window_shown());
  EXPECT_EQ(names(), (Names{"connection_changed disconnected"})) << "the resume has nothing to connect to";
  EXPECT_EQ(controller->connection_state, ConnectionState::DISCONNECTED);
  EXPECT_EQ(harness.core.runs(), 0);
}

TEST_F(StartupSyncTest, TheFastPathConnectsFirstAndSynchronisesInTheBackground) {
  synchronised_earlier_today();
  AppController* controller = start(/*resume_connect=*/true);
  ASSERT_TRUE(preload(controller));
  ASSERT_TRUE(controller->should_fast_resume_connect());
  clear();

  run_until_complete(controller->after_window_shown());
  EXPECT_EQ(names(), (Names{"connection_changed connecting", "connection_changed connected"})) << "before any synchronisation";

  clear();
  controller->start_background_initialize();
  controller->start_background_initialize();  // one at a time
  // The background task is not returned, so the test waits for its last signal. The snapshot
  // contains nodes_changed too, so this relies on the snapshot being emitted without a poll in
  // between.
  ASSERT_TRUE(spin_until([&] { return !names().empty() && names().back() == "nodes_changed"; }));
  EXPECT_EQ(names(), concat({{"sync_status_changed syncing", "connection_changed disconnected"},
                             SNAPSHOT_DISCONNECTED,
                             {"sync_status_changed success", "sync_finished", "connection_changed connecting", "connection_changed connected", "nodes_changed"}}))
      << "the latency test only after the background synchronisation";
  EXPECT_EQ(std::count(names().begin(), names().end(), "sync_status_changed syncing"), 1);
}

TEST_F(StartupSyncTest, AFailureOfTheBackgroundStartupIsLoggedAndTheSlotFreed) {
  // The saved language has no catalogue in this install: preload fails.
  const fs::path catalogues = harness.paths.runtime_root / "catalogues";
  fs::create_directories(catalogues);
  fs::copy_file(harness.paths.i18n_dir / "en.json", catalogues / "en.json");
  // Switched before start, so that the new controller looks for the saved language in a folder
  // that holds en.json alone.
  harness.paths.i18n_dir = catalogues;
  AppState state;
  state.language = "fa";
  harness.store(state, NodeVault());
  AppController* controller = start();

  controller->start_background_initialize();
  ASSERT_TRUE(spin_until([&] { return !log.matching("Background startup initialization failed").empty(); }));
  // The message can appear before the task has ended. These extra turns let it finish and free its
  // slot, and would also bring out a second report of the same failure.
  spin_for(std::chrono::milliseconds(50));
  EXPECT_EQ(log.matching("[ERROR] quorvane.controller: Background startup initialization failed").size(), 1u);

  // The slot is free again: a second start runs a new task.
  controller->start_background_initialize();
  // The capture still holds the first report, so two means that a new task ran and failed as well.
  ASSERT_TRUE(spin_until([&] { return log.matching("Background startup initialization failed").size() == 2; }));
}

}  // namespace
