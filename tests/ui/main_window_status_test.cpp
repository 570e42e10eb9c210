// The main window tells the user what went wrong: the controller's status messages under the
// power button, how they are worded, how long they stay, and how they fit in each language.

#include "quorvane/ui/application_language.h"
#include "quorvane/ui/main_window.h"
#include "quorvane/util/qt_text.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/no_leftovers.h"
#include "support/service_standin.h"
#include "support/widget_input.h"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

// The core's usual line when its port is taken, in its terminal colours.
const char* const BUSY_PORT_LINE =
    "\\e[31mFATAL\\e[0m[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: bind: address "
    "already in use";
const QString BUSY_PORT_TEXT =
    "FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: bind: address already in use";

class MainWindowStatusTest : public ::testing::Test {
 protected:
  MainWindowStatusTest() {
    h.set_nodes({test_node(1, "127.0.0.1")});
    window.show();
  }
  QString shown() const { return window.status_line->message(); }
  QString text(const char* key) const { return util::qstr(h->text(key)); }

  ControllerHarness h;
  MainWindow window{h.controller.get()};
};

// The reason of a failed connect in each language: after a lead of the window's own, without the
// core's colour codes, its end - the address and the cause - readable; the tooltip holds it all.
TEST_F(MainWindowStatusTest, AFailedConnectReadsInTheInterfaceLanguageAndKeepsItsCause) {
  ApplicationLanguage language;
  language.follow(h.controller.get());
  h.core.script(std::string("eprint ") + BUSY_PORT_LINE + "\nexit 1\n");
  for (const char* code : {"en", "zh-CN", "fa"}) {
    SCOPED_TRACE(code);
    h->set_language(code);
    click_at(window.power_button);
    ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::ERROR; }));
    spin_for(50ms);  // the announcement of "error" came with the message: it stays

    const QString lines = without_direction_marks(window.status_line->text());
    EXPECT_FALSE(lines.contains(QChar(0x1b))) << lines.toStdString();
    EXPECT_FALSE(lines.contains("[31m")) << lines.toStdString();
    EXPECT_TRUE(lines.startsWith(text("status.connect_failed"))) << lines.toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("…"))) << lines.toStdString();
    EXPECT_TRUE(lines.simplified().endsWith(" 127.0.0.1:2080: bind: address already in use")) << lines.toStdString();
    EXPECT_LE(window.status_line->sizeHint().height(), window.status_line->height()) << "no line cut off";
    EXPECT_EQ(window.status_line->toolTip(), text("status.connect_failed") + "\n" + BUSY_PORT_TEXT);

    run_until_complete(h->disconnect());  // leaves the error state, as the power button does
    EXPECT_EQ(shown(), "");
  }
}

TEST_F(MainWindowStatusTest, AConnectionMessageLastsUntilTheConnectionChanges) {
  h->connection_state = ConnectionState::ERROR;
  emit h->status_message("Broken", StatusKind::ConnectFailure);
  emit h->connection_changed("error");
  spin_for(50ms);
  EXPECT_EQ(shown(), text("status.connect_failed") + " Broken");

  emit h->status_message("Newer news", StatusKind::ConnectionNotice);
  spin_for(50ms);
  EXPECT_EQ(shown(), "Newer news");
  emit h->connection_changed("error");  // the same state again is no change
  EXPECT_EQ(shown(), "Newer news");
  emit h->sync_status_changed("success");  // a synchronisation's success is no connection's
  EXPECT_EQ(shown(), "Newer news");

  run_until_complete(h->disconnect());  // leaves the error state, as the power button does
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(window.status_line->text(), "");
}

// The controller may announce the state a message belongs to right after it, whatever the
// state before (TUN conflicts that remain: the message, then "disconnected").
TEST_F(MainWindowStatusTest, TheStateAnnouncedWithAMessageKeepsIt) {
  emit h->connection_changed("error");
  h->connection_state = ConnectionState::DISCONNECTED;
  emit h->status_message("Programs that block TUN mode could not be closed: x.exe", StatusKind::ConnectionNotice);
  emit h->connection_changed("disconnected");
  spin_for(50ms);
  EXPECT_EQ(shown(), "Programs that block TUN mode could not be closed: x.exe");
  emit h->connection_changed("disconnected");
  EXPECT_FALSE(shown().isEmpty());

  h->connection_state = ConnectionState::CONNECTING;
  emit h->connection_changed("connecting");
  EXPECT_EQ(shown(), "");
}

// A long message, in each language, wraps into the room between the power button and the route
// toggle; what does not fit ends the last line after an ellipsis, and the tooltip holds it all.
TEST_F(MainWindowStatusTest, ALongMessageFitsBelowThePowerButtonInEveryLanguage) {
  ApplicationLanguage language;
  language.follow(h.controller.get());
  for (const char* code : {"en", "zh-CN", "fa"}) {
    SCOPED_TRACE(code);
    h->set_language(code);
    spin_for(20ms);
    const QString message =
        util::qstr(h->text("status.tun_conflict", {{"details", "clash-verge.exe; v2rayN.exe; nekoray.exe; sing-box.exe"}}));
    emit h->status_message(message, StatusKind::ConnectionNotice);
    StatusLine* line = window.status_line;
    const QRect area = line->geometry();
    const QRect button(window.power_button->mapTo(line->parentWidget(), QPoint(0, 0)), window.power_button->size());
    EXPECT_GT(area.top(), button.bottom());
    EXPECT_LT(area.bottom(), window.route_toggle->geometry().top());
    EXPECT_TRUE(line->parentWidget()->rect().contains(area));
    EXPECT_TRUE(line->isVisible());

    const QStringList lines = line->text().split('\n');
    EXPECT_GE(lines.size(), 2);
    EXPECT_LE(lines.size() * line->fontMetrics().lineSpacing(), area.height());
    for (const QString& text : lines) EXPECT_LE(line->fontMetrics().horizontalAdvance(text), area.width()) << text.toStdString();
    EXPECT_TRUE(lines.first().startsWith(message.left(4)));
    EXPECT_TRUE(without_direction_marks(lines.last()).startsWith(QStringLiteral("…")));
    EXPECT_TRUE(message.endsWith(without_direction_marks(lines.last()).mid(1)));
    EXPECT_EQ(line->toolTip(), message);
  }
}

// A failed synchronisation's message, against the service stand-in: a connection's changes leave
// it, a synchronisation that succeeds ends it; and a connection's message outlives a
// synchronisation.
class MainWindowSyncMessageTest : public ::testing::Test {
 protected:
  MainWindowSyncMessageTest() : h(false, options_for(prepared(service))) {
    h.core.script("print sing-box started\nhang\n");
    h->state.auto_test_latency_after_sync = false;
    h->vault.server_snapshot = {{"active_base", service.base_url()}};
    service.route("/api/nodes/request", [this](const HttpRequest&) {
      return HttpResponse::json(R"({"detail":"Internal Server Error"})", 500);
    });
    window.show();
  }
  static ServiceStandin& prepared(ServiceStandin& service) {
    clear_proxy_environment();
    qunsetenv("QUORVANE_SERVER_OVERRIDE");
    fill_demo_data(service);
    return service;
  }
  QString shown() const { return window.status_line->message(); }
  QString text(const char* key) const { return util::qstr(h->text(key)); }

  ServiceStandin service;
  ControllerHarness h;
  MainWindow window{h.controller.get()};
};

TEST_F(MainWindowSyncMessageTest, ASyncFailureLastsUntilASynchronisationSucceeds) {
  run_until_complete(h->initialize());
  ASSERT_EQ(window.sync_status_capsule->state(), "failed");
  EXPECT_EQ(shown(), text("status.sync_failed") + " [500] Internal Server Error");

  h.set_nodes({test_node(1, "127.0.0.1")});
  click_at(window.power_button);
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::CONNECTED; }));
  spin_for(50ms);
  EXPECT_EQ(shown(), text("status.sync_failed") + " [500] Internal Server Error") << "not the connection's";

  service.route("/api/nodes/request", nullptr);
  click_at(window.sync_status_capsule);  // the user's retry
  ASSERT_TRUE(spin_until([&] { return !window._manual_sync_task; }));
  EXPECT_EQ(window.sync_status_capsule->state(), "success");
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(window.status_line->text(), "");
  run_until_complete(h->disconnect());
}

TEST_F(MainWindowSyncMessageTest, AConnectionMessageOutlivesASynchronisation) {
  service.route("/api/nodes/request", nullptr);
  h.set_nodes({test_node(1, "127.0.0.1")});
  h.core.script(std::string("eprint ") + BUSY_PORT_LINE + "\nexit 1\n");
  click_at(window.power_button);
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::ERROR; }));
  spin_for(50ms);
  ASSERT_TRUE(shown().startsWith(text("status.connect_failed")));
  run_until_complete(h->sync_now(/*force=*/true));
  EXPECT_EQ(window.sync_status_capsule->state(), "success");
  EXPECT_TRUE(shown().startsWith(text("status.connect_failed"))) << shown().toStdString();
}

}  // namespace
