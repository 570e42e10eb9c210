// The controller's usage check against the service stand-in: the night-time hourly slots with
// their per-client delay, one query per slot, the threshold and the daily re-sync limit.

#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <QCryptographicHash>
#include <QSignalSpy>

#include <set>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The zone is fixed to the service's, so slots and dates come out the same whatever time zone the
// machine is set to.
QDateTime cst(int year, int month, int day, int hour, int minute, int second = 0, int ms = 0) {
  return QDateTime(QDate(year, month, day), QTime(hour, minute, second, ms), CST);
}

// The delay into a slot as the service's clients all work it out.
int jitter(const std::string& seed, const std::string& slot) {
  // The first eight hex digits are the digest's first 32 bits, which fit an unsigned int; modulo
  // 21 turns them into 0 to 20 minutes. Equal seed and slot give an equal delay, so the tests can
  // work out the due time on their own.
  QByteArray hex = QCryptographicHash::hash(QByteArray::fromStdString(seed + ":" + slot), QCryptographicHash::Sha256).toHex();
  return static_cast<int>(hex.left(8).toUInt(nullptr, 16) % 21);
}

// Time is a plain member here: a test sets now, runs the check and looks at the requests that
// arrived and at the slot left in the state. The service and now are declared before the harness,
// because options() uses both while the harness is being built.
class UsageTest : public ::testing::Test {
 protected:
  // The client id seeds the delay, the account id becomes part of the query's path, and the
  // snapshot names the server to ask.
  UsageTest() {
    clear_proxy_environment();
    fill_demo_data(service);
    controller->state.client_id = "windows-usage";
    controller->vault.account_info = {{"account_id", "demo-account"}};
    controller->vault.server_snapshot = {{"active_base", service.base_url()}};
  }

  ControllerOptions options() {
    ControllerOptions options = options_for(service);
    // The lambda reads now at each call, so setting the member moves the controller's clock
    // without building it anew.
    options.clock = [this] { return now; };
    return options;
  }

  // Runs one check at `moment`; whether it queried the service.
  bool queried_at(const QDateTime& moment) {
    now = moment;
    // Without this reset a second call within the same hour would find the slot used and report
    // false for that reason, not because of the time.
    controller->state.usage_last_check_slot = nullptr;
    std::size_t before = usage_queries();
    run_until_complete(controller->maybe_check_usage_limit());
    return usage_queries() > before;
  }
  std::size_t usage_queries() const { return service.requests_to("/api/cloudflare-usage/demo-account").size(); }

  ServiceStandin service;
  QDateTime now = cst(2026, 12, 16, 21, 37);
  ControllerHarness harness{false, options()};
  AppController* controller = harness.controller.get();
  LogCapture log;
};

TEST_F(UsageTest, ASlotIsDueAtNightOnlyAfterItsDelay) {
  // The window runs from 20:00 up to, but not including, 08:00; this line and the next sit just
  // outside its two ends.
  EXPECT_FALSE(queried_at(cst(2026, 12, 16, 19, 59, 59, 999)));
  EXPECT_FALSE(queried_at(cst(2026, 12, 17, 8, 0)));
  // The delay is 20 minutes at most, so 07:59 is due whatever the hash gives.
  EXPECT_TRUE(queried_at(cst(2026, 12, 17, 7, 59)));
  EXPECT_EQ(controller->state.usage_last_check_slot, "2026-12-17T07") << "the morning hours belong to their own date";

  // An hour whose delay is not zero: due from the first instant after it, not a moment before.
  for (int hour : {20, 21, 22, 23}) {
    std::string slot = "2026-12-16T" + std::to_string(hour);
    int minutes = jitter("windows-usage", slot);
    // Without a delay, the instant before is in the previous hour: for 21:00 it would be
    // 20:59:59.999, where the 20 o'clock slot is already due and the check would query after all.
    if (minutes == 0) continue;
    QDateTime due = cst(2026, 12, 16, hour, 0).addSecs(60LL * minutes);
    EXPECT_FALSE(queried_at(due.addMSecs(-1))) << slot;
    EXPECT_TRUE(queried_at(due)) << slot;
    EXPECT_EQ(controller->state.usage_last_check_slot, slot);
    EXPECT_EQ(harness.saved_state().usage_last_check_slot, slot) << "saved before the query";
    return;
  }
  FAIL() << "every evening hour has no delay";
}

TEST_F(UsageTest, TheDelayIsTheClientsAndFallsBackToTheVaultsThenAFixedSeed) {
  struct Case {
    std::string state_id;
    std::string vault_id;
    std::string seed;
  };
  const std::vector<Case> cases = {{"windows-a", "windows-b", "windows-a"}, {"", "windows-b", "windows-b"}, {"", "", "quorvane"}};
  // An hour in which the three seeds give three different, non-zero delays tells them apart.
  for (int day = 1; day <= 28; ++day) {
    for (int hour : {20, 21, 22, 23}) {
      QDateTime start = cst(2026, 3, day, hour, 0);
      std::string slot = start.toString("yyyy-MM-dd'T'HH").toStdString();
      std::set<int> delays;
      // The set merges equal delays, so it has three entries only when all three seeds differ.
      // Delays of 5, 5 and 12 are passed over for that reason, and 0, 7 and 12 because of the
      // zero.
      for (const char* seed : {"windows-a", "windows-b", "quorvane"}) delays.insert(jitter(seed, slot));
      if (delays.size() < 3 || delays.count(0)) continue;
      for (const Case& c : cases) {
        controller->state.client_id = c.state_id;
        controller->vault.client_id = c.vault_id;
        // The two checks together pin the seed. With a right delay of 5 minutes, a wrong seed
        // giving 3 would already query before the due time, and one giving 9 would stay silent at
        // it.
        QDateTime due = start.addSecs(60LL * jitter(c.seed, slot));
        EXPECT_FALSE(queried_at(due.addMSecs(-1))) << c.seed;
        EXPECT_TRUE(queried_at(due)) << c.seed;
      }
      return;
    }
  }
  FAIL() << "no hour tells the seeds apart";
}

TEST_F(UsageTest, OneQueryPerSlotAlsoAfterAFailure) {
  now = cst(2026, 12, 17, 7, 59);
  // Just one failure is queued, so a repeated query would be answered normally and raise the count
  // to 2. The slot is marked before the query goes out, which is why a failure uses it up as well.
  service.fail_next("/api/cloudflare-usage/demo-account", 1, HttpResponse::json(R"({"detail":"down"})", 500));
  run_until_complete(controller->maybe_check_usage_limit());
  run_until_complete(controller->maybe_check_usage_limit());
  EXPECT_EQ(usage_queries(), 1u);
  EXPECT_EQ(log.messages("quorvane.controller", "WARNING"), (std::vector<std::string>{"Backend usage check failed: [500] down"}));
}

TEST_F(UsageTest, WithoutAnAccountIdNothingHappens) {
  now = cst(2026, 12, 17, 7, 59);
  // No entry, a blank one and a value of the wrong type are all turned away before the slot is
  // marked, so a later check in the same hour can still query once an account is there.
  for (ordered_json account : {ordered_json::object(), ordered_json{{"account_id", " \t "}}, ordered_json::array()}) {
    controller->vault.account_info = account;
    run_until_complete(controller->maybe_check_usage_limit());
  }
  EXPECT_TRUE(controller->state.usage_last_check_slot.is_null());
  EXPECT_FALSE(fs::exists(harness.paths.state_file)) << "nothing saved";

  // A null id passes the gate; the query then finds no account and the slot is used up.
  controller->vault.account_info = {{"account_id", nullptr}};
  run_until_complete(controller->maybe_check_usage_limit());
  EXPECT_EQ(controller->state.usage_last_check_slot, "2026-12-17T07");
  EXPECT_EQ(service.requests().size(), 0u);
}

// The base constructor runs first, then the clock moves to 07:59, a minute that is due whatever
// the delay. Each check() therefore depends only on the slot mark, the usage and the daily count.
class UsageResyncTest : public UsageTest {
 protected:
  UsageResyncTest() {
    now = cst(2026, 12, 17, 7, 59);
    harness.core.script("run *\nprint sing-box started\nhang\n");
  }
  void usage(std::int64_t count) { service.usage_by_account["demo-account"] = count; }
  void check() { run_until_complete(controller->maybe_check_usage_limit()); }

  SignalLog emitted{*controller};
};

TEST_F(UsageResyncTest, AUsageOverTheThresholdNotifiesAndResynchronisesTheNodes) {
  usage(USAGE_RESYNC_THRESHOLD);
  check();
  EXPECT_TRUE(emitted.events().empty()) << "exactly the threshold is not over it";

  // The first check used up the 07 o'clock slot; without the reset the second would end before
  // asking for the usage.
  controller->state.usage_last_check_slot = nullptr;
  usage(USAGE_RESYNC_THRESHOLD + 1);
  check();
  ASSERT_EQ(harness.notification_bus->raised.size(), 1u);
  EXPECT_EQ(harness.notification_bus->raised[0].title, "Quorvane");
  EXPECT_EQ(harness.notification_bus->raised[0].message, controller->text("toast.request_limit"));
  // The same signals as a node re-sync asked for directly, without ads_changed.
  EXPECT_EQ(emitted.events(), (std::vector<std::string>{"sync_status_changed syncing", "nodes_changed", "state_changed",
                                                        "sync_status_changed success"}));
  EXPECT_EQ(controller->nodes.size(), 4u);
  AppState saved = harness.saved_state();
  EXPECT_EQ(saved.usage_resync_date, "2026-12-17");
  EXPECT_EQ(saved.usage_resync_count, 1);
}

TEST_F(UsageResyncTest, TenResyncsADayAtMost) {
  usage(USAGE_RESYNC_THRESHOLD + 1);
  // The count applies only together with its date, so both are set to put the controller at the
  // day's limit.
  controller->state.usage_resync_date = "2026-12-17";
  controller->state.usage_resync_count = USAGE_RESYNC_DAILY_LIMIT;
  check();
  EXPECT_TRUE(harness.notification_bus->raised.empty());
  EXPECT_TRUE(service.node_requests().empty());
  // At the limit the usage is still queried and the state saved, but there is neither a
  // notification nor a node request.
  EXPECT_EQ(harness.saved_state().usage_resync_count, USAGE_RESYNC_DAILY_LIMIT) << "saved";

  // The next UTC+8 day starts from nothing.
  now = cst(2026, 12, 18, 0, 59);
  check();
  EXPECT_EQ(harness.notification_bus->raised.size(), 1u);
  EXPECT_EQ(service.node_requests().size(), 1u);
  EXPECT_EQ(controller->state.usage_resync_date, "2026-12-18");
  EXPECT_EQ(controller->state.usage_resync_count, 1);
}

TEST_F(UsageResyncTest, AFailedResyncDoesNotCountAndReachesTheCaller) {
  usage(USAGE_RESYNC_THRESHOLD + 1);
  service.fail_next("/api/nodes/request", 5, HttpResponse::json(R"({"detail":"busy"})", 503));
  // A failed usage query is only logged, but a failed re-sync is passed on as an exception.
  EXPECT_NE(failure_of(controller->maybe_check_usage_limit()), nullptr);
  EXPECT_EQ(harness.notification_bus->raised.size(), 1u) << "shown before the re-synchronisation";
  EXPECT_EQ(emitted.events().back(), "sync_status_changed failed");
  // The count goes up only after a success, so a failure takes nothing from the day's allowance.
  EXPECT_EQ(controller->state.usage_resync_count, 0);
}

}  // namespace
