// The controller and its files: the vault read off the GUI thread at start and waited for by
// a synchronisation, one state save per synchronisation and that before the ad pictures, a node
// list over the cap, and a full or read-only disk at start-up.

#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/services/node_parser.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/fake_key_protection.h"
#include "support/log_capture.h"
#include "support/scratch_file_system.h"
#include "support/service_standin.h"

#include "quorvane/util/time.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The key protection of the tests, noting the thread of every call: the vault's key is needed
// exactly when the vault is read or written.
class ThreadRecordingProtection : public FakeKeyProtection {
 public:
  std::string protect(std::string_view key) const override {
    note();
    return FakeKeyProtection::protect(key);
  }
  std::string unprotect(std::string_view stored) const override {
    note();
    return FakeKeyProtection::unprotect(stored);
  }
  // How many calls were made on the calling thread, and how many in all.
  std::pair<int, int> calls_here_and_in_all() const {
    std::lock_guard lock(mutex_);
    int here = static_cast<int>(std::count(threads_.begin(), threads_.end(), std::this_thread::get_id()));
    return {here, static_cast<int>(threads_.size())};
  }

 private:
  void note() const {
    std::lock_guard lock(mutex_);
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::thread::id> threads_;
};

// Holds every unprotect until the test lets go: a vault read that takes its time, as on a
// slow disk or with a large vault.
class GatedProtection : public FakeKeyProtection {
 public:
  std::string unprotect(std::string_view stored) const override {
    std::unique_lock lock(mutex_);
    ++waiting_;
    opened_.wait(lock, [this] { return open_; });
    return FakeKeyProtection::unprotect(stored);
  }
  bool held() const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0 && !open_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  mutable int waiting_ = 0;
  bool open_ = false;
};

// Counts the saves of each file of one folder: every save writes a temporary file of its own
// ("<name>.<random>.tmp"), so each is one event that the kernel cannot merge with another.
class SaveCounter {
 public:
  explicit SaveCounter(const fs::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_WRITE);
  }
  ~SaveCounter() { ::close(fd_); }
  int count(const std::string& name) {
    alignas(inotify_event) char buffer[64 * 1024];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof(buffer))) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        const std::string written = event->len > 0 ? event->name : "";
        if (written.ends_with(".tmp")) ++counts_[written.substr(0, written.find('.', written.find('.') + 1))];
        at += sizeof(inotify_event) + event->len;
      }
    }
    return counts_[name];
  }

 private:
  int fd_;
  std::map<std::string, int> counts_;
};

class ControllerStorageTest : public ::testing::Test {
 protected:
  ControllerStorageTest() {
    clear_proxy_environment();
    qunsetenv("QUORVANE_SERVER_OVERRIDE");
    fill_demo_data(service);
    service.ads = {{"items", ordered_json::array()}};
  }

  static ControllerOptions options(const ServiceStandin& service, std::shared_ptr<const platform::KeyProtection> protection) {
    ControllerOptions options = options_for(service);
    options.key_protection = std::move(protection);
    return options;
  }
  // The program's next start, up to the cached nodes.
  AppController* start() {
    harness.restart();
    EXPECT_TRUE(harness->preload());
    run_until_complete(harness->load_cached_data());
    harness->state.auto_test_latency_after_sync = false;
    return harness.controller.get();
  }

  ServiceStandin service{HttpTestServer::Scheme::Https};
  std::shared_ptr<ThreadRecordingProtection> protection = std::make_shared<ThreadRecordingProtection>();
  ControllerHarness harness{false, options(service, protection)};
};

TEST_F(ControllerStorageTest, AtStartTheVaultIsReadOffTheGuiThread) {
  NodeVault cached;
  cached.nodes = {ordered_json{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#old"}, {"country_code", "JP"}}};
  harness.store(AppState(), cached);
  const auto [here_before, all_before] = protection->calls_here_and_in_all();

  harness.restart();
  ASSERT_TRUE(harness->preload());
  EXPECT_TRUE(harness->nodes.empty()) << "preload leaves the vault to the start-up task";
  run_until_complete(harness->load_cached_data());
  ASSERT_EQ(harness->nodes.size(), 1u);
  EXPECT_EQ(harness->vault, cached);
  const auto [here, all] = protection->calls_here_and_in_all();
  EXPECT_EQ(here, here_before) << "the key, the vault and its nodes are read on a worker thread";
  EXPECT_GT(all, all_before);
}

// Parsing and saving run on worker threads, and state.json is written once per synchronisation.
TEST_F(ControllerStorageTest, ASynchronisationSavesOffTheGuiThreadAndTheStateOnce) {
  AppController* controller = start();
  const auto [here_before, all_before] = protection->calls_here_and_in_all();
  SaveCounter saves(harness.paths.runtime_root);

  run_until_complete(controller->sync_now());
  EXPECT_EQ(controller->nodes.size(), 4u);
  EXPECT_EQ(saves.count("state.json"), 1);
  EXPECT_EQ(saves.count("vault.bin"), 1);
  const auto [here, all] = protection->calls_here_and_in_all();
  EXPECT_EQ(here, here_before);
  EXPECT_GT(all, all_before);
  EXPECT_TRUE(harness.saved_state().today_sync_completed);
  EXPECT_EQ(StateStore(harness.paths, protection).load_vault(), controller->vault);

  run_until_complete(controller->sync_nodes_only());
  EXPECT_EQ(saves.count("state.json"), 2);
  EXPECT_TRUE(run_until_complete(controller->initialize()));
  EXPECT_EQ(saves.count("state.json"), 3);
}

TEST_F(ControllerStorageTest, ANodeListOverTheCapKeepsTheLastGoodNodes) {
  AppController* controller = start();
  run_until_complete(controller->sync_now());
  const std::vector<NodeRecord> good = controller->nodes;
  ASSERT_EQ(good.size(), 4u);
  const NodeVault stored = StateStore(harness.paths, protection).load_vault();

  service.nodes = ordered_json::array();
  for (std::size_t i = 0; i <= MAX_NODE_COUNT; ++i) service.nodes.push_back(ordered_json::object());
  SignalLog log(*controller);
  LogCapture warnings;
  // The direct attempt is refused; the fall-back through the local proxy fails too (the core
  // stand-in is no proxy), and the caller sees that attempt's error.
  EXPECT_THROW(run_until_complete(controller->sync_now()), std::exception);
  EXPECT_EQ(warnings.messages("quorvane.controller", "WARNING").at(0),
            "Sync failed on direct path: The node list holds 10001 nodes; at most 10000 are accepted");
  EXPECT_EQ(log.named("sync_status_changed").back(), "sync_status_changed failed");
  EXPECT_EQ(controller->nodes, good);
  EXPECT_EQ(StateStore(harness.paths, protection).load_vault(), stored);
}

// A synchronisation asked for while the start-up still reads the vault (the sync capsule's
// retry, the settings dialog) waits for that read: it asks with the installation's own client
// id, however state.json lost it, and never replaces it. A second wait for the read gets the
// cached data as well.
TEST_F(ControllerStorageTest, ASynchronisationDuringTheStartupReadWaitsForIt) {
  auto gate = std::make_shared<GatedProtection>();
  ControllerHarness slow(false, options(service, gate));
  NodeVault cached;
  cached.client_id = "windows-0f5e2a4c-1b7d-4e8a-9c3f-000000000001";
  cached.nodes = {ordered_json{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#old"}, {"country_code", "JP"}}};
  cached.account_info = {{"account_id", "demo-account"}};
  slow.store(AppState(), cached);  // a state.json that lost its client id
  struct Opener {
    GatedProtection& gate;
    ~Opener() { gate.open(); }  // a failing test must not leave the reader waiting
  } opener{*gate};

  slow.restart();
  ASSERT_TRUE(slow->preload());
  slow->state.auto_test_latency_after_sync = false;
  auto startup = async::spawn(slow->load_cached_data(), "startup-read");
  ASSERT_TRUE(spin_until([&] { return gate->held(); }));
  auto second = async::spawn(slow->load_cached_data(), "second-read");
  auto sync = async::spawn(slow->sync_now(), "sync");
  EXPECT_FALSE(spin_until([&] { return second.done() || !service.node_requests().empty(); }, std::chrono::milliseconds(500)))
      << "nothing goes on before the vault is read";

  gate->open();
  ASSERT_TRUE(spin_until([&] { return second.done(); }));
  second.result();
  EXPECT_FALSE(slow->nodes.empty()) << "the second caller finds the cached nodes";
  ASSERT_TRUE(spin_until([&] { return sync.done() && startup.done(); }, std::chrono::seconds(30)));
  sync.result();
  startup.result();
  const auto requests = service.node_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["client_id"], cached.client_id);
  EXPECT_EQ(slow.saved_state().client_id, cached.client_id);
  EXPECT_EQ(StateStore(slow.paths, gate).load_vault().client_id, cached.client_id);
}

// Today's synchronisation is on record once its nodes are saved: a quit while the ad pictures
// still download does not cost the next start another synchronisation.
TEST_F(ControllerStorageTest, TodaysSynchronisationIsSavedBeforeTheAdPictures) {
  fill_demo_data(service);  // with its two ads, whose pictures take their time
  for (const char* picture : {"/demo/ad-1.png", "/demo/ad-2.png"}) {
    HttpResponse slow_picture{200, {{"Content-Type", "image/png"}}, "png"};
    slow_picture.delay = std::chrono::seconds(60);
    service.files[picture] = slow_picture;
  }
  AppController* controller = start();
  auto sync = async::spawn(controller->sync_now(), "sync");
  ASSERT_TRUE(spin_until([&] { return !service.requests_to("/demo/ad-1.png").empty(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(sync.done());
  const AppState saved = harness.saved_state();
  EXPECT_TRUE(saved.today_sync_completed);
  EXPECT_EQ(saved.sync_status.last_successful_sync_date, util::cst_date(util::system_now()));

  sync.cancel();  // the program quits
  ASSERT_TRUE(spin_until([&] { return sync.done(); }));
  service.stop();  // lets the picture download on its worker end
  controller = start();
  EXPECT_TRUE(controller->sync_service.should_skip_sync(controller->state, controller->vault));
}

// A synchronisation asked for before the start-up read reads the cache first; what it brings
// stays, and the start-up read that follows finds its work done.
TEST_F(ControllerStorageTest, TheCacheNeverReplacesWhatASynchronisationBrought) {
  NodeVault cached;
  cached.nodes = {ordered_json{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#old"}, {"country_code", "JP"}}};
  harness.store(AppState(), cached);
  harness.restart();
  ASSERT_TRUE(harness->preload());
  harness->state.auto_test_latency_after_sync = false;
  run_until_complete(harness->sync_now());
  const NodeVault fresh = harness->vault;
  run_until_complete(harness->load_cached_data());
  EXPECT_EQ(harness->nodes.size(), 4u);
  EXPECT_EQ(harness->vault, fresh);
}

// A full disk or a read-only runtime folder at start: the program starts with what it has,
// every failed write is logged, the synchronisation still reports its end, and no temporary
// file is left.
TEST_F(ControllerStorageTest, OnAFullOrReadOnlyDiskTheProgramStartsWithWhatItHas) {
  if (auto reason = ScratchFileSystem::unavailable()) GTEST_SKIP() << *reason;
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    ScratchFileSystem disk(harness.paths.runtime_root, 64 << 20);
    ASSERT_TRUE(disk.mounted());
    run_until_complete(start()->sync_now());
    ASSERT_EQ(harness->nodes.size(), 4u);
    read_only ? disk.make_read_only() : disk.fill();

    LogCapture log;
    harness.restart();
    SignalLog emitted(*harness.controller);
    ASSERT_TRUE(harness->preload());
    run_until_complete(harness->load_cached_data());
    EXPECT_EQ(harness->nodes.size(), 4u) << "the cached nodes";
    harness->state.today_sync_completed = false;  // the service is asked, and its answer cannot be kept
    EXPECT_TRUE(run_until_complete(harness->initialize()));
    const auto statuses = emitted.named("sync_status_changed");
    EXPECT_EQ(statuses, (std::vector<std::string>{"sync_status_changed syncing", "sync_status_changed failed"}));
    EXPECT_EQ(emitted.named("sync_finished").size(), 1u);
    EXPECT_EQ(harness->nodes.size(), 4u);
    harness->select_node(harness->nodes[1].fingerprint);
    EXPECT_EQ(harness->get_selected_node(), &harness->nodes[1]);
    EXPECT_FALSE(log.messages("quorvane.services.state_store", "WARNING").empty());
    EXPECT_TRUE(temporary_files(harness.paths.runtime_root).empty());
    harness.controller.reset();  // closes its files before the file system goes
  }
}

}  // namespace
