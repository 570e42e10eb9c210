// The main window tells the user what went wrong: the controller's status messages under the
// power button, how long they stay, and how they fit in each language.

#include "quorvane/ui/application_language.h"
#include "quorvane/ui/main_window.h"
#include "quorvane/util/qt_text.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

const char* const BUSY_PORT_CORE =
    "eprint FATAL[0000] start service: start inbound/mixed[mixed-in]: listen tcp 127.0.0.1:2080: bind: address already "
    "in use\nexit 1\n";

class MainWindowStatusTest : public ::testing::Test {
 protected:
  MainWindowStatusTest() {
    h.set_nodes({test_node(1, "127.0.0.1")});
    window.show();
  }
  QString shown() const { return window.status_line->message(); }

  ControllerHarness h;
  MainWindow window{h.controller.get()};
};

TEST_F(MainWindowStatusTest, AFailedConnectShowsItsReasonUntilTheConnectionChanges) {
  EXPECT_EQ(shown(), "");
  h.core.script(BUSY_PORT_CORE);
  click_at(window.power_button);
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::ERROR; }));
  spin_for(50ms);  // the announcement of "error" came with the message: it stays
  EXPECT_TRUE(shown().endsWith("bind: address already in use")) << shown().toStdString();
  EXPECT_FALSE(window.status_line->text().isEmpty());

  emit h->status_message("Newer news");
  spin_for(50ms);
  EXPECT_EQ(shown(), "Newer news");
  emit h->connection_changed("error");  // the same state again is no change
  EXPECT_EQ(shown(), "Newer news");

  run_until_complete(h->disconnect());  // leaves the error state, as the power button does
  EXPECT_EQ(shown(), "");
  EXPECT_EQ(window.status_line->text(), "");
}

// The controller may announce the state a message belongs to right after it, whatever the
// state before (TUN conflicts that remain: the message, then "disconnected"; a failed start-up
// synchronisation: the message, then the state snapshot).
TEST_F(MainWindowStatusTest, TheStateAnnouncedWithAMessageKeepsIt) {
  emit h->connection_changed("error");
  h->connection_state = ConnectionState::DISCONNECTED;
  emit h->status_message("Programs that block TUN mode could not be closed: x.exe");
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
    emit h->status_message(message);
    StatusLine* line = window.status_line;
    const QRect area = line->geometry();
    EXPECT_GE(area.top(), window.power_button_host->geometry().bottom());
    EXPECT_LT(area.bottom(), window.route_toggle->geometry().top());
    EXPECT_TRUE(line->parentWidget()->rect().contains(area));
    EXPECT_TRUE(line->isVisible());

    const QStringList lines = line->text().split('\n');
    EXPECT_GE(lines.size(), 2);
    EXPECT_LE(lines.size() * line->fontMetrics().lineSpacing(), area.height());
    for (const QString& text : lines) EXPECT_LE(line->fontMetrics().horizontalAdvance(text), area.width()) << text.toStdString();
    EXPECT_TRUE(lines.first().startsWith(message.left(4)));
    EXPECT_TRUE(lines.last().startsWith(QStringLiteral("…")));
    EXPECT_TRUE(message.endsWith(lines.last().mid(1)));
    EXPECT_EQ(line->toolTip(), message);
  }
}

}  // namespace
