// The window's background jobs (forced synchronisation, update check, usage check) and the ad
// strip's clicks, against the service stand-in: one job of a kind at a time, slots freed on
// every way out, the update dialog made once.

#include "quorvane/ui/main_window.h"
#include "quorvane/ui/update_dialog.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/no_leftovers.h"
#include "support/service_standin.h"
#include "support/widget_input.h"

#include <QTimeZone>

#include <gtest/gtest.h>

#include <chrono>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// GoogleTest takes ownership of the environment and deletes it after the run. Registering it from
// a static initializer puts it in place before RUN_ALL_TESTS, and the pointer exists only to give
// that call somewhere to run.
static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

// Midday in UTC+8: no usage check is due.
const QDateTime MIDDAY(QDate(2026, 3, 2), QTime(12, 0), QTimeZone(8 * 3600));
// Shortly before midnight in UTC+8: the hour's usage check is due, whatever its delay.
const QDateTime NIGHT(QDate(2026, 3, 2), QTime(23, 59), QTimeZone(8 * 3600));

// The clock is frozen: the lambda holds its own copy of `now`, so it stays valid after this
// function returns, and each reading gives the same moment. A test that runs long can't drift into
// a time when a usage check falls due.
ControllerOptions options(const ServiceStandin& service, QDateTime now) {
  ControllerOptions result = options_for(service);
  result.clock = [now] { return now; };
  return result;
}

// An answer that keeps the job waiting for a while.
HttpResponse slow(const ordered_json& body) {
  HttpResponse response = HttpResponse::json(body.dump());
  // For these 300 ms the job's slot stays taken, which lets a test make a second request while the
  // first is still under way.
  response.delay = 300ms;
  return response;
}

class MainWindowJobsTest : public ::testing::Test {
 protected:
  explicit MainWindowJobsTest(QDateTime now = MIDDAY) : h(false, options(prepared(service), now)) {
    h.core.script("run *\nprint sing-box started\nhang\n");
    h->state.auto_test_latency_after_sync = false;
    h->vault.server_snapshot = {{"active_base", service.base_url()}};
    window = std::make_unique<MainWindow>(h.controller.get());
  }
  // Returns its argument so that it can run inside the member initializer: the environment is
  // cleared and the demo data filled in before the controller is constructed.
  static ServiceStandin& prepared(ServiceStandin& service) {
    clear_proxy_environment();
    qunsetenv("QUORVANE_SERVER_OVERRIDE");
    fill_demo_data(service);
    return service;
  }
  // Also true before any job has started, so a wait on it proves something only once a job is
  // known to be running.
  bool idle() const { return !window->_manual_sync_task && !window->_update_check_task && !window->_usage_check_task; }

  // The order of these members matters. The service is built first because the harness's options
  // are made from it, and destruction runs backwards: the window goes before its controller, and
  // the controller before the service it talks to.
  ServiceStandin service;
  ControllerHarness h;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowJobsTest, ARetryRunsOneForcedSynchronisationAtATime) {
  // The route reads this flag at each request, so setting it later turns the 503 into a slow
  // success without a new route.
  bool service_up = false;
  service.route("/api/servers", [&](const HttpRequest&) {
    return service_up ? slow(service.servers) : HttpResponse::json(R"({"detail":"busy"})", 503);
  });
  SignalLog log(*h.controller);
  window->_retry_sync_from_capsule();
  async::TaskRef first = window->_manual_sync_task;
  ASSERT_TRUE(first);
  window->_retry_sync_from_capsule();
  EXPECT_EQ(window->_manual_sync_task, first) << "the second request starts nothing";
  ASSERT_TRUE(spin_until([&] { return !window->_manual_sync_task; }));
  // The whole log is compared: a second synchronisation would have added another pair of entries.
  EXPECT_EQ(log.named("sync_status_changed"),
            (std::vector<std::string>{"sync_status_changed syncing", "sync_status_changed failed"}));
  EXPECT_EQ(window->sync_status_capsule->state(), "failed");
  EXPECT_TRUE(log.named("sync_finished").empty());
  EXPECT_EQ(window->update_dialog, nullptr);

  // The failed capsule asks for the next one; a success checks for updates, then usage.
  service_up = true;
  std::vector<std::uint64_t> started_at_finish;
  QObject receiver;
  // Qt runs direct connections in the order they were made, so this lambda, connected after the
  // window was built, sees the slots as the window's own handlers left them. `receiver` is
  // declared after the vector and so destroyed before it, which ends the connection while the
  // captured vector still exists.
  QObject::connect(h.controller.get(), &AppController::sync_finished, &receiver, [&] {
    started_at_finish = {window->_update_check_task.id(), window->_usage_check_task.id()};
  });
  window->show();
  click_at(window->sync_status_capsule);
  ASSERT_TRUE(window->_manual_sync_task);
  EXPECT_NE(window->_manual_sync_task, first);
  ASSERT_TRUE(spin_until([&] { return idle(); }));
  ASSERT_EQ(started_at_finish.size(), 2u);
  EXPECT_NE(started_at_finish[0], 0u);
  EXPECT_LT(started_at_finish[0], started_at_finish[1]) << "the update check first";
  // Counted over the whole test, so the failed synchronisation asked for no version.
  EXPECT_EQ(service.requests_to("/api/version").size(), 1u);
  EXPECT_EQ(window->node_grid->node_cards().size(), 4u);
  EXPECT_FALSE(window->sync_status_capsule->isVisible());
}

TEST_F(MainWindowJobsTest, AnOfferIsPresentedOnceByOneDialog) {
  service.version = {{"version", "1.2"}};
  // The handler reads `service.version` at each request, so the later changes to it reach the
  // window through this same route.
  service.route("/api/version", [&](const HttpRequest&) { return slow(service.version); });
  window->schedule_update_check();
  ASSERT_TRUE(spin_until([&] { return !window->_update_check_task; }));
  EXPECT_EQ(window->update_dialog, nullptr) << "no offer: no dialog";

  service.offer_update("1.3", QByteArray(1000, 'i'));
  emit h->sync_finished();
  async::TaskRef check = window->_update_check_task;
  // The first check is still waiting for its slow answer here, so this signal finds the slot
  // taken.
  emit h->sync_finished();
  EXPECT_EQ(window->_update_check_task, check);
  ASSERT_TRUE(spin_until([&] { return !window->_update_check_task; }));
  // One request for the round without an offer and one for the two signals together.
  EXPECT_EQ(service.requests_to("/api/version").size(), 2u);
  UpdateDialog* dialog = window->update_dialog;
  ASSERT_NE(dialog, nullptr);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->parentWidget(), window.get());
  ASSERT_TRUE(dialog->info.has_value());
  EXPECT_EQ(dialog->info->version, "1.3");

  // Hidden first, so that its being visible below can come only from the new offer.
  dialog->hide();
  service.version["version"] = "1.4";
  window->schedule_update_check();
  ASSERT_TRUE(spin_until([&] { return !window->_update_check_task; }));
  EXPECT_EQ(window->update_dialog, dialog) << "the same dialog, presented again";
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->info->version, "1.4");
}

TEST_F(MainWindowJobsTest, AnAdClickIsReportedAndOpened) {
  h->state.client_id = "client-1";
  h->ads = {ordered_json{{"id", "ad-7"}, {"title", "Seven"}, {"target_url", "https://ads.example/seven"}}};
  emit h->ads_changed();
  window->show();
  click_at(window->ad_carousel);
  ASSERT_TRUE(spin_until([&] { return !h.links->opened.empty(); }));
  EXPECT_EQ(h.links->opened, (std::vector<std::string>{"https://ads.example/seven"}));
  // Read without a wait of its own: the report has to reach the service no later than the link is
  // opened.
  ASSERT_EQ(service.ad_clicks().size(), 1u);
  EXPECT_EQ(service.ad_clicks()[0]["ad_id"], "ad-7");
}

class MainWindowUsageTest : public MainWindowJobsTest {
 protected:
  MainWindowUsageTest() : MainWindowJobsTest(NIGHT) {}
};

TEST_F(MainWindowUsageTest, ATickWhileTheQueryWaitsStartsNoSecondCheck) {
  h->vault.account_info = service.account_info;
  const std::string usage_path = "/api/cloudflare-usage/demo-account";
  service.route(usage_path, [](const HttpRequest&) { return slow({{"usage", 10}}); });
  window->_schedule_usage_check();
  async::TaskRef check = window->_usage_check_task;
  // Waits until the request has arrived, so the second call meets a check in the middle of its
  // query and not one that is merely scheduled.
  ASSERT_TRUE(spin_until([&] { return !service.requests_to(usage_path).empty(); }));
  window->_schedule_usage_check();
  EXPECT_EQ(window->_usage_check_task, check);
  ASSERT_TRUE(spin_until([&] { return !window->_usage_check_task; }));
  EXPECT_EQ(service.requests_to(usage_path).size(), 1u);
  // The frozen clock still says 23:59, so a check is due again and only a taken slot could prevent
  // it.
  window->_schedule_usage_check();
  EXPECT_NE(window->_usage_check_task, check) << "a free slot takes a new check";
  // Lets the last check finish before the fixture is torn down.
  ASSERT_TRUE(spin_until([&] { return !window->_usage_check_task; }));
}

}  // namespace
