#include "quorvane/async/awaitables.h"
#include "quorvane/paths.h"
#include "quorvane/services/api_client.h"
#include "quorvane/services/ruleset_updater.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorvane::ApiClient;
using quorvane::AppPaths;
using quorvane::AppState;
using quorvane::RulesetUpdater;
using quorvane::RulesetUpdaterOptions;
using quorvane::async::Task;
using quorvane::testing::clear_proxy_environment;
using quorvane::testing::file_response;
using quorvane::testing::HttpResponse;
using quorvane::testing::HttpTestServer;
using quorvane::testing::LogCapture;
using quorvane::testing::run_until_complete;
using quorvane::testing::sample_rule_set;
using quorvane::testing::ServiceStandin;
using quorvane::testing::spin_until;
using quorvane::testing::trusting_test_ca;

namespace {

// Gives a marker for an absent file, so a comparison can tell a deleted file from an empty one.
std::string read_file(const fs::path& path) {
  if (!fs::exists(path)) return "<missing>";
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Finishes without suspending, so a retry follows its failed attempt at once.
Task<void> no_pause() { co_return; }

// 2024-05-01 20:00 UTC is already 2024-05-02 in UTC+8.
QDateTime evening_utc(int day) { return QDateTime(QDate(2024, 5, day), QTime(20, 0), QTimeZone::utc()); }

// The header is the three bytes SRS, a version byte other than zero, then a two-byte zlib header.
// The zlib pair read as a big-endian number must divide by 31: 0x78da is 30938 = 998 * 31 and
// passes, while 0x78db leaves 1 and fails.
TEST(RuleSetFormat, OnlyTheBinaryRuleSetHeaderPasses) {
  struct Case {
    std::string content;
    bool expected;
  };
  const std::string zlib_best("\x78\xda", 2);
  // Lengths are given explicitly because a literal holding a zero byte, such as the one without a
  // version, would otherwise end at that byte and test a shorter text.
  for (const Case& c : {
           Case{sample_rule_set("rules").toStdString(), true},
           Case{std::string("SRS\x03", 4) + zlib_best + "...", true},     // a later format version
           Case{"<!DOCTYPE html><html><body>Rate limit</body></html>", false},  // an error page
           Case{"", false},
           Case{"SRS", false},
           Case{std::string("SRS\x01\x78", 5), false},                   // cut short
           Case{std::string("SRS\x00", 4) + zlib_best, false},           // no version
           Case{std::string("SRS\x01\x1f\x8b\x08\x00", 8), false},       // gzip, not zlib
           Case{std::string("SRS\x01\x78\xdb", 6), false},               // header check bits wrong
           Case{std::string("srs\x01", 4) + zlib_best, false},
       }) {
    // PrintToString escapes the unprintable bytes, which keeps the trace of a failed case
    // readable.
    SCOPED_TRACE(::testing::PrintToString(c.content));
    EXPECT_EQ(quorvane::is_binary_rule_set(c.content), c.expected);
  }
  // The rule sets the install ships.
  for (const char* name : {"geosite-cn.srs", "geoip-cn.srs"}) {
    SCOPED_TRACE(name);
    // A file absent from the source tree reads as "<missing>", which has no valid header, so it
    // fails here too.
    EXPECT_TRUE(quorvane::is_binary_rule_set(read_file(fs::path(QUORVANE_SOURCE_DIR) / "assets" / "core" / name)));
  }
}

class RulesetUpdaterTest : public ::testing::Test {
 protected:
  RulesetUpdaterTest() {
    clear_proxy_environment();
    // The folder must exist before the two writes below, since an ofstream does not create parent
    // folders.
    fs::create_directories(paths.runtime_core_dir);
    write(geosite_file(), "shipped geosite");
    write(geoip_file(), "shipped geoip");
    standin.serve_rule_sets(geosite, geoip);
    options.geosite_url = standin.geosite_url();
    options.geoip_url = standin.geoip_url();
    // Reads the member at each call instead of fixing a time when the fixture is built.
    options.clock = [this] { return now; };
    // Records the requested length and returns a finished task, so tests can check the waiting
    // time without spending it.
    options.pause = [this](std::chrono::milliseconds pause) {
      pauses.push_back(pause);
      return no_pause();
    };
  }

  RulesetUpdater& updater() {
    // Built on first use so that a test can change the options beforehand; set them before the
    // first call to updater().
    if (!updater_) updater_ = std::make_unique<RulesetUpdater>(paths, client, options);
    return *updater_;
  }
  static void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  fs::path geosite_file() const { return paths.runtime_core_dir / "geosite-cn.srs"; }
  fs::path geoip_file() const { return paths.runtime_core_dir / "geoip-cn.srs"; }
  // Joins both contents, so one comparison shows whether the pair changed together or stayed
  // together.
  std::string files() const { return read_file(geosite_file()) + "|" + read_file(geoip_file()); }
  std::size_t downloads_of(const char* path) const { return standin.requests_to(path).size(); }
  std::vector<std::string> warnings() const { return log.messages("quorvane.services.ruleset_updater", "WARNING"); }
  // Temporary files still in the core folder after a call; an update that ended, failed or was
  // cancelled should leave none.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(paths.runtime_core_dir)) {
      if (entry.path().extension() == ".tmp") names.push_back(entry.path().filename().string());
    }
    return names;
  }

  LogCapture log;
  QTemporaryDir dir;
  // Uses dir, so it must stay declared after it: members are initialised in the order of
  // declaration.
  AppPaths paths = quorvane::build_paths(dir.path().toStdString() + "/install", dir.path().toStdString() + "/runtime");
  ServiceStandin standin{HttpTestServer::Scheme::Https};
  ApiClient client{trusting_test_ca()};
  // The two contents differ, so files stored under each other's name would be noticed.
  QByteArray geosite = sample_rule_set("geosite rules");
  QByteArray geoip = sample_rule_set("geoip rules");
  RulesetUpdaterOptions options;
  // This is 04:00 on 2 May in UTC+8, so the tests expect 2024-05-02 as today although the UTC date
  // is still 1 May.
  QDateTime now = evening_utc(1);
  std::vector<std::chrono::milliseconds> pauses;
  AppState state;

 private:
  std::unique_ptr<RulesetUpdater> updater_;
};

TEST_F(RulesetUpdaterTest, ADueUpdateWritesBothFilesAndTakesTodayInUtc8) {
  EXPECT_TRUE(run_until_complete(updater().update_if_due(state, true)));
  EXPECT_EQ(state.last_ruleset_update_date, "2024-05-02");
  EXPECT_EQ(files(), geosite.toStdString() + "|" + geoip.toStdString());
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(pauses.empty());
}

// The stored date is compared for equality and not for order: a later date, left by a clock that
// was set back, still leads to an update. A number never equals the date text, so 20240502 counts
// as due as well.
TEST_F(RulesetUpdaterTest, OnlyOnceADayAndOnlyWhileConnected) {
  struct Case {
    const char* name;
    ordered_json last_date;
    bool connected;
    bool expected;
  };
  for (const Case& c : {
           Case{"updated today", "2024-05-02", true, false},
           Case{"not connected", "2024-05-01", false, false},
           Case{"never, not connected", nullptr, false, false},
           Case{"clock set back", "2024-05-03", true, true},
           Case{"not a text", 20240502, true, true},
       }) {
    SCOPED_TRACE(c.name);
    standin.server().clear_requests();
    state.last_ruleset_update_date = c.last_date;
    EXPECT_EQ(run_until_complete(updater().update_if_due(state, c.connected)), c.expected);
    // A skipped update must not contact the server at all, not merely leave the files alone.
    EXPECT_EQ(standin.requests().empty(), !c.expected);
    EXPECT_EQ(state.last_ruleset_update_date, c.expected ? ordered_json("2024-05-02") : c.last_date);
  }

  // Not due today: no download even when both files are missing.
  fs::remove(geosite_file());
  fs::remove(geoip_file());
  standin.server().clear_requests();
  // The last case above stored 2024-05-02, which is still today for the fixed clock.
  EXPECT_FALSE(run_until_complete(updater().update_if_due(state, true)));
  EXPECT_TRUE(standin.requests().empty());
}

TEST_F(RulesetUpdaterTest, AFailedAttemptIsOneWarningAndOnePauseAndTheDateIsTheStartingDay) {
  standin.fail_next(ServiceStandin::kGeoipPath, 1, HttpResponse::json("{}", 503));
  int readings = 0;
  // The first reading gives 2 May in UTC+8 and a second would give 3 May, so the date expected
  // below can come only from the first.
  options.clock = [&] { return evening_utc(1 + readings++); };  // midnight passes after the first reading

  EXPECT_TRUE(run_until_complete(updater().update_if_due(state, true)));
  EXPECT_EQ(state.last_ruleset_update_date, "2024-05-02");
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].rfind("Ruleset update failed: ", 0), 0u) << warnings()[0];
  EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{60s}));
  EXPECT_EQ(downloads_of(ServiceStandin::kGeositePath), 2u);  // the next attempt downloads both again
  EXPECT_EQ(files(), geosite.toStdString() + "|" + geoip.toStdString());
}

// With the default options there are five attempts, each with a warning, and four pauses, because
// none follows the last attempt. The geosite file downloads successfully five times and still is
// not stored: writing waits until both downloads have succeeded.
TEST_F(RulesetUpdaterTest, OneFileFailingLeavesBothFilesAsTheyWere) {
  standin.fail_next(ServiceStandin::kGeoipPath, 5, HttpResponse::json("{\"detail\":\"Not Found\"}", 404));

  EXPECT_FALSE(run_until_complete(updater().update_if_due(state, true)));
  EXPECT_EQ(files(), "shipped geosite|shipped geoip");
  EXPECT_TRUE(state.last_ruleset_update_date.is_null());
  EXPECT_EQ(warnings().size(), 5u);
  EXPECT_EQ(pauses.size(), 4u);
  EXPECT_EQ(downloads_of(ServiceStandin::kGeositePath), 5u);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RulesetUpdaterTest, ADownloadThatIsNoRuleSetIsRefused) {
  HttpResponse page = file_response("<html><body>Please sign in to the network</body></html>");
  page.headers = {{"Content-Type", "text/html"}};
  standin.files[ServiceStandin::kGeositePath] = page;
  // Counts attempts, not repeats after the first: two warnings and a single pause are expected.
  options.retry_count = 2;

  EXPECT_FALSE(run_until_complete(updater().update_if_due(state, true)));
  EXPECT_EQ(files(), "shipped geosite|shipped geoip");
  EXPECT_TRUE(state.last_ruleset_update_date.is_null());
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[0].find("Not a sing-box binary rule set: " + standin.geosite_url()), std::string::npos) << warnings()[0];
  EXPECT_EQ(pauses.size(), 1u);
}

TEST_F(RulesetUpdaterTest, AFailedWriteIsAFailedAttempt) {
  fs::remove(geoip_file());
  // The entry inside also keeps the folder from being removed the way an empty one could be.
  fs::create_directories(geoip_file() / "in-the-way");  // a folder that a file cannot replace
  options.retry_count = 2;

  EXPECT_FALSE(run_until_complete(updater().update_if_due(state, true)));
  EXPECT_EQ(warnings().size(), 2u);
  EXPECT_TRUE(state.last_ruleset_update_date.is_null());
}

TEST_F(RulesetUpdaterTest, CancellationDuringThePauseEndsTheCallAtOnce) {
  standin.fail_next(ServiceStandin::kGeositePath, 1, HttpResponse::json("{}", 500));
  options.pause = [this](std::chrono::milliseconds pause) {
    // Recorded before the sleep is created, so a non-empty list tells the test that the failed
    // attempt has been handled and the pause is starting.
    pauses.push_back(pause);
    return quorvane::async::sleep_for(10min);
  };
  auto handle = quorvane::async::spawn(updater().update_if_due(state, true));
  ASSERT_TRUE(spin_until([&] { return !pauses.empty(); }));
  handle.cancel();
  // Two seconds against a sleep of ten minutes: passing means the cancellation interrupted the
  // sleep.
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));

  EXPECT_TRUE(handle.cancelled());
  // The one warning belongs to the failed download; the cancellation adds none.
  EXPECT_EQ(warnings().size(), 1u);
  EXPECT_EQ(files(), "shipped geosite|shipped geoip");
  EXPECT_TRUE(state.last_ruleset_update_date.is_null());
  // Geosite comes first and its failure ends the attempt, so geoip was not yet requested.
  EXPECT_EQ(downloads_of(ServiceStandin::kGeoipPath), 0u);
}

TEST_F(RulesetUpdaterTest, CancellationDuringADownloadLeavesBothFiles) {
  HttpResponse slow = file_response(geoip);
  slow.delay = 10s;
  standin.files[ServiceStandin::kGeoipPath] = slow;
  auto handle = quorvane::async::spawn(updater().update_if_due(state, true));
  // By now geosite has been downloaded and geoip is in flight, the moment at which storing files
  // one by one would leave a mixed pair.
  ASSERT_TRUE(spin_until([&] { return downloads_of(ServiceStandin::kGeoipPath) == 1; }));
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 2s));

  EXPECT_TRUE(handle.cancelled());
  // A cancellation is no failed attempt: it is neither logged nor followed by a pause and a retry.
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(files(), "shipped geosite|shipped geoip");
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(state.last_ruleset_update_date.is_null());
}

}  // namespace
