// The controller's update operations against the service stand-in, and the start of a
// downloaded installer.

#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/platform/file_starter.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The harness is built before the service, because its options only carry the test certificate
// authority and no address. The address reaches the controller through the vault in the
// constructor body, which runs once all members exist, the installer's bytes included.
class UpdatesTest : public ::testing::Test {
 protected:
  UpdatesTest() {
    clear_proxy_environment();
    service.offer_update("1.3", installer);
    // The two closing slashes are deliberate: update_base_url() has to strip them all, not just
    // one.
    controller->vault.server_snapshot = {{"active_base", service.base_url() + "//"}};
  }

  std::vector<std::string> warnings() const { return log.messages("quorvane.controller", "WARNING"); }

  ControllerHarness harness{false, ControllerOptions{trusting_test_ca()}};
  AppController* controller = harness.controller.get();
  ServiceStandin service{HttpTestServer::Scheme::Https};
  QByteArray installer = QByteArray(70000, 'i');
  LogCapture log;
};

// Each step empties the source just checked, which uncovers the next: the snapshot's active_base,
// then the last known server, then the built-in address.
TEST_F(UpdatesTest, TheServerToAskComesFromTheLastSynchronisation) {
  EXPECT_EQ(controller->update_base_url(), service.base_url()) << "without its closing slashes";
  controller->vault.server_snapshot = ordered_json::object();
  controller->state.sync_status.last_known_current_server = "https://known.example/";
  EXPECT_EQ(controller->update_base_url(), "https://known.example");
  controller->state.sync_status.last_known_current_server.clear();
  EXPECT_EQ(controller->update_base_url(), BOOTSTRAP_CURRENT_SERVER);
}

TEST_F(UpdatesTest, ANewerVersionIsOfferedAndTheSameIsNot) {
  std::optional<UpdateInfo> offer = run_until_complete(controller->check_for_update());
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->version, "1.3");
  EXPECT_EQ(service.paths(), (std::vector<std::string>{"/api/version"}));

  // An offer needs a strictly higher version: 1.3 gives one, 1.2 and 1.1 give none. Having nothing
  // to offer is a normal result, so no warning is logged.
  for (const char* version : {"1.2", "1.1"}) {
    service.version["version"] = version;
    EXPECT_FALSE(run_until_complete(controller->check_for_update()).has_value()) << version;
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(UpdatesTest, AFailedCheckIsLoggedAndOffersNothing) {
  // An answer without a checksum is refused as a whole, not offered unverified. Like the network
  // failure below, it gives an empty result and a warning, and the caller sees no exception.
  service.version.erase("checksum");
  EXPECT_FALSE(run_until_complete(controller->check_for_update()).has_value());
  service.stop();
  EXPECT_FALSE(run_until_complete(controller->check_for_update()).has_value());
  auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "Update check failed: Missing update checksum");
  // Only the beginning is compared, because the rest is the network layer's own wording.
  EXPECT_TRUE(logged[1].starts_with("Update check failed: Network error: ")) << logged[1];
}

TEST_F(UpdatesTest, ACancelledCheckIsNoFailure) {
  service.route("/api/version", [](const HttpRequest&) {
    HttpResponse slow = HttpResponse::json("{}");
    slow.delay = 5s;
    return slow;
  });
  auto check = async::spawn(controller->check_for_update(), "check");
  // The request must have arrived first, so that the cancellation interrupts a check in flight and
  // not one that has yet to begin.
  ASSERT_TRUE(spin_until([&] { return !service.requests().empty(); }));
  check.cancel();
  ASSERT_TRUE(spin_until([&] { return check.done(); }));
  EXPECT_TRUE(check.cancelled());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(UpdatesTest, TheInstallerIsDownloadedVerifiedAndStarted) {
  UpdateInfo offer = *run_until_complete(controller->check_for_update());
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // The callback refers to locals of this test, which is fine because the download is awaited
  // within the same statement.
  fs::path path = run_until_complete(controller->download_update(offer, [&](std::int64_t done, std::int64_t total) {
    progress.emplace_back(done, total);
  }));
  EXPECT_EQ(read_file(path), installer.toStdString());
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), std::make_pair(std::int64_t{70000}, std::int64_t{70000}));
  // With the file gone, the second download has to write it again. The equal path shows that the
  // location does not depend on whether a callback is given.
  fs::remove(path);
  EXPECT_EQ(run_until_complete(controller->download_update(offer)), path) << "no progress callback";

  // The service still sends the same bytes, so a different expected checksum must end in an error
  // and not in a path that could be started.
  offer.checksum = std::string(64, '0');
  EXPECT_EQ(api_error_of(failure_of(controller->download_update(offer))).message, "Checksum verification failed");

  auto& starter = harness.files;
  // The file is never created: the harness's starter only records what it is given. The blanks in
  // the name show that the path arrives whole.
  fs::path spaced = harness.paths.runtime_root / "updates" / "Quorvane Setup 1.3.exe";
  controller->launch_update_installer(spaced);
  EXPECT_EQ(starter->started, (std::vector<fs::path>{spaced}));
  starter->failure = "refused";
  EXPECT_THROW(controller->launch_update_installer(spaced), std::runtime_error);
}

// The host's starter runs the file as a program of its own, with no arguments, also from a
// path with blanks, and does not wait for it.
TEST(HostFileStarterTest, RunsTheFileOnItsOwn) {
  QTemporaryDir dir;
  // Blanks in both the folder and the file name, so a path passed on as an unquoted command line
  // would break apart.
  fs::path program = fs::path(dir.path().toStdString()) / "Setup Folder" / "Quorvane Setup.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(fs::path(QUORVANE_TEST_TOOLS_DIR) / "argv_recorder", program);
  platform::host_file_starter()->start(program);
  fs::path calls = program.string() + ".calls";
  // start() does not wait for the program, so the file may exist before its content does. Parsing
  // it while empty would throw, hence both conditions.
  ASSERT_TRUE(spin_until([&] { return fs::exists(calls) && !read_file(calls).empty(); }));
  EXPECT_EQ(ordered_json::parse(read_file(calls))["args"], ordered_json::array());

  EXPECT_THROW(platform::host_file_starter()->start(fs::path(dir.path().toStdString()) / "missing.exe"), std::runtime_error);
}

}  // namespace
