// The controller's start-up: what preload loads, repairs, saves and announces.

#include "quorvane/controller.h"
#include "quorvane/services/node_parser.h"
#include "support/fake_elevation.h"
#include "support/fake_key_protection.h"
#include "support/fake_link_opener.h"
#include "support/fake_system_proxy.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

ordered_json node_item(int index, const std::string& host) {
  return ordered_json{{"config", "vless://uuid-" + std::to_string(index) + "@" + host + ":443?host=h&path=%2Fws#n"},
                      {"index", index},
                      {"country_code", "jp"},
                      {"country_name", "Japan"},
                      {"server_ip", ""},
                      {"name", "Node " + std::to_string(index)}};
}

// gtest builds a new fixture object for each test, so every test starts with an empty temporary
// folder and fresh fakes. Within one test the fakes are shared by all controllers that make()
// returns, which is why recorded calls are cleared between steps.
class ControllerStartupTest : public ::testing::Test {
 protected:
  // LANGUAGE is pinned, and the two variables unset, so that language detection off Windows does
  // not depend on the machine running the test. The runtime folder is only named here, not
  // created: a test can then check that the start-up makes it.
  void SetUp() override {
    env.set("LANGUAGE", "fa_IR");
    env.unset("LC_ALL");
    env.unset("LANG");
    paths = build_paths(QUORVANE_BINARY_DIR, fs::path(temp.path().toStdString()) / "runtime");
  }

  // The fakes go in after construction and before any preload, so the elevation and proxy calls of
  // the start-up land in them. Anything the controller needs while it is being constructed, such
  // as a key protection, has to come through the options instead.
  std::unique_ptr<AppController> make(bool resume_connect = false, ControllerOptions options = {}) {
    auto controller = std::make_unique<AppController>(paths, resume_connect, std::move(options));
    controller->system = WindowsUtils(elevation, links, proxy);
    return controller;
  }

  // Leaves on disk what an earlier run would have left, through a StateStore of its own that is
  // gone when this returns. It has to run before preload to have any effect on the controller
  // under test.
  void store(const AppState& state, const NodeVault& vault) {
    StateStore store(paths);
    store.save_state(state);
    store.save_vault(vault);
  }

  ScopedEnv env;
  QTemporaryDir temp;
  AppPaths paths;
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>();
  std::shared_ptr<FakeLinkOpener> links = std::make_shared<FakeLinkOpener>();
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
};

TEST_F(ControllerStartupTest, FirstRunDetectsTheLanguageAndSavesNothing) {
  auto controller = make();
  EXPECT_EQ(controller->current_language(), "en") << "the default catalogue until preload";
  // A spy records only what is emitted after it is made, so both have to exist before preload
  // runs.
  QSignalSpy connection(controller.get(), &AppController::connection_changed);
  QSignalSpy language(controller.get(), &AppController::language_changed);
  ASSERT_TRUE(controller->preload());
#ifdef _WIN32
  EXPECT_EQ(controller->current_language(), detect_system_language());  // kernel32's language settings
#else
  EXPECT_EQ(controller->current_language(), "fa");
#endif
  EXPECT_TRUE(controller->nodes.empty());
  EXPECT_TRUE(controller->ads.empty());
  EXPECT_EQ(controller->state.selected_node_fingerprint, "");
  // A detected language alone must not create a state file, although the runtime folders are made,
  // as the last check shows.
  EXPECT_FALSE(fs::exists(paths.state_file));
  ASSERT_EQ(connection.count(), 1);
  EXPECT_EQ(connection[0][0].toString(), "disconnected");
  EXPECT_EQ(language.count(), 1);
  EXPECT_TRUE(fs::is_directory(paths.runtime_core_dir));
}

// Covers the repair of a stale state. The cache holds "gone" (5) and the second node (-1); after
// loading, "gone" is dropped, leaving one entry, and the selection "gone" moves to the first node.
TEST_F(ControllerStartupTest, CachedNodesGetTheirLatenciesAndASelection) {
  NodeVault vault;
  vault.nodes = {node_item(1, "a.example"), node_item(2, "b.example")};
  // The same parser is run on the same items to learn the fingerprints that the controller will
  // arrive at.
  auto parsed = parse_node_payload(vault.nodes);
  AppState state;
  state.language = "zh-CN";
  state.selected_node_fingerprint = "gone";
  state.node_latency_cache["gone"] = 5;
  // A cached -1 is a value of its own: it comes back as -1, while the node without an entry gets
  // nullopt.
  state.node_latency_cache[parsed[1].fingerprint] = -1;
  store(state, vault);

  auto controller = make(/*resume_connect=*/true);
  QSignalSpy connection(controller.get(), &AppController::connection_changed);
  ASSERT_TRUE(controller->preload());
  EXPECT_EQ(controller->connection_state, ConnectionState::CONNECTING) << "a resume shows from the first frame";
  run_until_complete(controller->load_cached_data());
  EXPECT_EQ(controller->current_language(), "zh-CN");
  ASSERT_EQ(controller->nodes.size(), 2u);
  EXPECT_EQ(controller->nodes[0].latency_ms, std::nullopt);
  EXPECT_EQ(controller->nodes[1].latency_ms, -1);
  EXPECT_EQ(controller->state.node_latency_cache.size(), 1u);
  EXPECT_EQ(controller->state.selected_node_fingerprint, parsed[0].fingerprint);
  // Loading the cache must leave the pending resume alone: the state stays as it was, and the
  // second announcement still says "connecting".
  EXPECT_EQ(controller->connection_state, ConnectionState::CONNECTING);
  ASSERT_EQ(connection.count(), 2);
  EXPECT_EQ(connection[1][0].toString(), "connecting");
  // The state is written in the background. Without the flush, the fresh StateStore below could
  // still read the old selection.
  controller->state_store.flush();
  EXPECT_EQ(StateStore(paths).load_state().selected_node_fingerprint, parsed[0].fingerprint) << "saved";
}

// The cached cards are shown at once: the state repaired for them follows them to disk.
TEST_F(ControllerStartupTest, CachedNodesAreAnnouncedBeforeTheirRepairedStateIsWritten) {
  NodeVault vault;
  vault.nodes = {node_item(1, "a.example")};
  AppState state;
  state.selected_node_fingerprint = "gone";
  store(state, vault);
  auto controller = make();
  ASSERT_TRUE(controller->preload());
  std::string on_disk_when_announced;
  // The lambda runs inside the emission, so it sees the file as it is at the moment of the
  // announcement. An empty string afterwards would mean that the signal never came, and the new
  // fingerprint that the write came first.
  QObject::connect(controller.get(), &AppController::nodes_changed,
                   [&] { on_disk_when_announced = StateStore(paths).load_state().selected_node_fingerprint; });
  run_until_complete(controller->load_cached_data());
  EXPECT_EQ(on_disk_when_announced, "gone");
  controller->state_store.flush();
  EXPECT_EQ(StateStore(paths).load_state().selected_node_fingerprint, controller->nodes[0].fingerprint);
}

// A click or a language switch never waits for the disk; quitting waits for the last state.
TEST_F(ControllerStartupTest, ActsLeaveTheWritingToTheWriterAndQuittingWaitsForIt) {
  ControllerOptions options;
  auto protection = std::make_shared<GatedKeyProtection>();
  options.key_protection = protection;
  auto controller = make(false, options);
  ASSERT_TRUE(controller->preload());
  // The nodes are put straight into the controller, so the test needs no vault on disk and no
  // loading step.
  controller->nodes = parse_node_payload(std::vector<ordered_json>{node_item(1, "a.example"), node_item(2, "b.example")});
  auto held = controller->state_store.save_vault_in_background(NodeVault{});  // the writer waits at the key

  // Both calls have to return while the gate is still closed. If either waited for the writer, the
  // test would hang here, because the thread that opens the gate is started only further down.
  controller->select_node(controller->nodes[1].fingerprint);
  controller->set_language("zh-CN");
  EXPECT_EQ(controller->current_language(), "zh-CN");
  EXPECT_FALSE(fs::exists(paths.state_file)) << "written by the writer, after what it is busy with";

  // shutdown_sync blocks this thread until the writer is done, so another thread has to open the
  // gate. The 100 ms let the shutdown reach its wait first; one that did not wait would return
  // before the state file exists.
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    protection->open();
  });
  controller->shutdown_sync();
  // Read before the join on purpose: any waiting in between would give a late writer time to catch
  // up and hide the failure. Keep fatal assertions out of these two lines, since leaving the scope
  // with an unjoined thread ends the program.
  AppState saved = StateStore(paths).load_state();  // at once: the program ends here
  opener.join();
  EXPECT_EQ(saved.selected_node_fingerprint, controller->nodes[1].fingerprint);
  EXPECT_EQ(saved.language, "zh-CN");
}

// Nodes and ads fail differently. One bad link discards the whole node list, the good first entry
// included, with one warning from the controller; a bad ad is skipped alone, with a warning from
// the parser.
TEST_F(ControllerStartupTest, AnUnreadableCachedListStillStarts) {
  NodeVault vault;
  // The second link opens an IPv6 bracket that is never closed, so its host cannot be read.
  vault.nodes = {node_item(1, "a.example"), ordered_json{{"config", "vless://u@[::1:443"}}};
  vault.ads = {ordered_json{{"id", "x"}, {"sort_order", "not a number"}}};
  store(AppState(), vault);
  LogCapture log;
  auto controller = make();
  ASSERT_TRUE(controller->preload());
  run_until_complete(controller->load_cached_data());
  EXPECT_TRUE(controller->nodes.empty());
  EXPECT_TRUE(controller->ads.empty());
  auto warnings = log.messages("quorvane.controller", "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Cached nodes could not be read, starting without them: "));
  EXPECT_EQ(log.messages("quorvane.services.node_parser", "WARNING").size(), 1u) << "the one ad is skipped";
  // Starting without the nodes must not write the empty list back over the stored one.
  EXPECT_EQ(StateStore(paths).load_vault().nodes.size(), 2u) << "the vault stays as it was";
}

TEST_F(ControllerStartupTest, TunModeWithoutElevationHandsOverToAnElevatedCopy) {
  AppState state;
  state.proxy_mode = "tun";
  store(state, NodeVault());
  for (bool resume : {false, true}) {
    // The fake outlives the controller of each pass, so the first pass's start would otherwise be
    // counted in the second.
    elevation->starts.clear();
    auto controller = make(resume);
    QSignalSpy status(controller.get(), &AppController::status_message);
    QSignalSpy exit(controller.get(), &AppController::request_exit);
    QSignalSpy nodes(controller.get(), &AppController::nodes_changed);
    // False tells the caller not to go on: the copy takes over and this instance asks to exit.
    EXPECT_FALSE(controller->preload());
    ASSERT_EQ(status.count(), 1);
    EXPECT_EQ(status[0][0].toString(), "Tun mode requires administrator; relaunching.");
    EXPECT_EQ(exit.count(), 1);
    EXPECT_EQ(nodes.count(), 0) << "no snapshot";
    ASSERT_EQ(elevation->starts.size(), 1u);
    EXPECT_EQ(elevation->starts[0].arguments, resume ? std::vector<std::string>{"--resume-connect"} : std::vector<std::string>{});
  }

  // With the elevated start refused, the program carries on as it is: preload succeeds and no exit
  // is requested.
  elevation->start_answer = false;  // declined
  auto controller = make();
  QSignalSpy exit(controller.get(), &AppController::request_exit);
  EXPECT_TRUE(controller->preload());
  EXPECT_EQ(exit.count(), 0);
  // The call list was not cleared in this test, so it also shows that the two hand-overs before
  // left the proxy alone.
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"disable", "announce_change"})) << "tun mode clears a stale proxy";
}

// A run that ended without clearing (killed while connected) left the system proxy on our
// inbound: the next start clears it in every mode, while a proxy of the user's stays.
TEST_F(ControllerStartupTest, AStaleProxyOfOursIsClearedAtStartAndTheUsersStays) {
  // With admin rights, tun mode stays in this process instead of handing over to a copy, so both
  // modes run through the same clearing.
  elevation->admin = true;
  for (const std::string mode : {"proxy", "tun"}) {
    SCOPED_TRACE(mode);
    AppState state;
    state.proxy_mode = mode;
    store(state, NodeVault());
    proxy->server = "127.0.0.1:2080";
    proxy->calls.clear();
    ASSERT_TRUE(make()->preload());
    EXPECT_EQ(proxy->server, "");
    EXPECT_EQ(proxy->calls, (std::vector<std::string>{"disable", "announce_change"}));

    // A second start with a new controller, which has not set any proxy itself. What separates the
    // two halves is the address: the local inbound is cleared, any other server is left in place.
    proxy->server = "proxy.corp.example:3128";
    ASSERT_TRUE(make()->preload());
    EXPECT_EQ(proxy->server, "proxy.corp.example:3128");
  }
}

TEST_F(ControllerStartupTest, ShutdownClearsOurSystemProxyOnly) {
  auto controller = make();
  ASSERT_TRUE(controller->preload());
  proxy->server = "127.0.0.1:2080";  // as the core sets it in proxy mode
  // Drops what preload may have recorded, so the list below holds the calls of the shutdown alone.
  proxy->calls.clear();
  controller->shutdown_sync();
  EXPECT_EQ(proxy->calls, (std::vector<std::string>{"disable", "announce_change"}));
  EXPECT_EQ(proxy->server, "");

  proxy->server = "http://proxy.corp.example:3128";
  // The second shutdown on the same controller has to work too, and an address written with a
  // scheme is still recognised as not ours.
  controller->shutdown_sync();
  EXPECT_EQ(proxy->server, "http://proxy.corp.example:3128");
}

TEST_F(ControllerStartupTest, SettingsAreSavedAndAnnouncedEveryTime) {
  NodeVault vault;
  vault.nodes = {node_item(1, "a.example"), node_item(2, "b.example")};
  store(AppState(), vault);
  auto controller = make();
  ASSERT_TRUE(controller->preload());
  run_until_complete(controller->load_cached_data());
  // The spies are made after loading, so the counts below leave out the start-up's own signals.
  QSignalSpy language(controller.get(), &AppController::language_changed);
  QSignalSpy state(controller.get(), &AppController::state_changed);
  QSignalSpy nodes(controller.get(), &AppController::nodes_changed);

  // A language without a catalogue is stored as it was given, while the texts fall back to
  // English.
  controller->set_language("de");
  EXPECT_EQ(controller->state.language, "de");
  EXPECT_EQ(controller->current_language(), "en");
  controller->state_store.flush();
  EXPECT_EQ(StateStore(paths).load_state().language, "de");
  controller->set_language("de");  // the same again still saves and announces
  EXPECT_EQ(language.count(), 2);
  EXPECT_EQ(state.count(), 2);

  // Each setter announces once, which takes the count from 2 to 4.
  controller->set_auto_latency(false);
  controller->set_close_to_tray_enabled(false);
  EXPECT_EQ(state.count(), 4);
  controller->state_store.flush();
  AppState saved = StateStore(paths).load_state();
  EXPECT_FALSE(saved.auto_test_latency_after_sync);
  EXPECT_FALSE(saved.close_to_tray_on_close);

  controller->select_node(controller->nodes[1].fingerprint);
  // Compares addresses: the result points into controller->nodes, so it must not be kept across a
  // change of that list.
  EXPECT_EQ(controller->get_selected_node(), &controller->nodes[1]);
  controller->select_node("unknown");
  EXPECT_EQ(controller->get_selected_node(), &controller->nodes[0]) << "an unknown selection shows the first node";
  // One announcement for each select_node call, the unknown fingerprint included.
  EXPECT_EQ(nodes.count(), 2);
  controller->nodes.clear();
  // With no nodes there is no first one to fall back on, so callers have to expect a null pointer.
  EXPECT_EQ(controller->get_selected_node(), nullptr);
}

}  // namespace
