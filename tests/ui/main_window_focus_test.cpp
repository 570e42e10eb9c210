// The main window's keyboard: a key acts only where a focus mark shows it, the power button
// keeps the focus while it connects, and the cards and the ads answer the keys.

#include "quorvane/ui/main_window.h"
#include "quorvane/ui/settings_dialog.h"
#include "quorvane/ui/update_dialog.h"
#include "quorvane/ui/widgets/focus_mark.h"
#include "quorvane/util/qt_text.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/no_leftovers.h"
#include "support/widget_input.h"

#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QMenu>
#include <QTest>

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

std::vector<NodeRecord> numbered_nodes(int count) {
  std::vector<NodeRecord> nodes;
  for (int i = 1; i <= count; ++i) nodes.push_back(test_node(i, "127.0.0." + std::to_string(i)));
  return nodes;
}

// The pixels of the focus ring's blue in `area` of the window.
int ring_pixels(QWidget* window, QRect area) {
  const QImage image = window->grab(area).toImage();
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (std::abs(c.red() - 0x16) < 30 && std::abs(c.green() - 0x77) < 30 && c.blue() > 0xe0) ++count;
    }
  }
  return count;
}

// A widget's area in its window, grown by `margin` on every side.
QRect area_of(const QWidget* widget, int margin = 0) {
  return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size()).adjusted(-margin, -margin, margin, margin);
}

class MainWindowFocusTest : public ::testing::Test {
 protected:
  MainWindowFocusTest() {
    h.core.script("print sing-box started\nhang\n");
    h.set_nodes(numbered_nodes(6));
    emit h->nodes_changed();
    h->ads = {nlohmann::ordered_json{{"id", "ad-1"}, {"title", "One"}, {"target_url", "https://ads.example/one"}}};
    emit h->ads_changed();
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  void TearDown() override {
    if (h->connection_state != ConnectionState::DISCONNECTED) run_until_complete(h->disconnect());
  }
  QWidget* focused() const { return QApplication::focusWidget(); }
  // A key as the active window gets it: to its focus widget, else to the window itself.
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) {
    QWidget* active = QApplication::activeWindow();
    QTest::keyClick(focused() ? focused() : active ? active : &window, key, modifiers);
  }
  // Tabs on until `widget` has the focus; false when the round ends without it.
  bool tab_to(QWidget* widget) {
    for (int i = 0; i < 20 && focused() != widget; ++i) key(Qt::Key_Tab);
    return focused() == widget;
  }

  ControllerHarness h;
  MainWindow window{h.controller.get()};
};

// Where Tab goes, a mark shows; the window starts with the focus on nothing that acts.
TEST_F(MainWindowFocusTest, EveryTabStopShowsItsMark) {
  QWidget* start = focused();
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->focusPolicy(), Qt::NoFocus) << start->metaObject()->className();
  key(Qt::Key_Space);
  spin_for(50ms);
  EXPECT_EQ(window.settings_dialog, nullptr);
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED);

  const std::vector<QWidget*> stops = {window.menu_button,  window.power_button,        window.route_toggle->left_button,
                                       window.route_toggle->right_button, window.proxy_toggle->left_button,
                                       window.proxy_toggle->right_button, window.latency_button, window.ad_carousel,
                                       window.node_grid};
  std::vector<QWidget*> visited;
  for (std::size_t i = 0; i < stops.size() + 1; ++i) {
    key(Qt::Key_Tab);
    visited.push_back(focused());
  }
  std::vector<QWidget*> round = stops;
  round.push_back(window.menu_button);
  EXPECT_EQ(visited, round) << "the controls in order, then the first again";

  // After Tab the style would frame a focused button in a square of its own: only the mark shows.
  ASSERT_TRUE(window.testAttribute(Qt::WA_KeyboardFocusChange));
  for (QWidget* stop : stops) {
    SCOPED_TRACE(stop->metaObject()->className());
    window.centralWidget()->setFocus();
    const QImage unfocused = window.grab(area_of(stop)).toImage();
    stop->setFocus(Qt::TabFocusReason);
    ASSERT_EQ(focused(), stop);
    QRect area = area_of(stop);
    if (stop == window.node_grid) {
      ASSERT_TRUE(window.node_grid->current_position().has_value());
      area = area_of(window.node_grid->node_cards().at("fp-1"), 5);
    }
    EXPECT_GT(ring_pixels(&window, area), 40);
    if (auto* mark = stop->findChild<FocusMark*>(QString(), Qt::FindDirectChildrenOnly)) {
      mark->hide();
      EXPECT_TRUE(window.grab(area_of(stop)).toImage() == unfocused) << "the mark is all the focus shows";
    }
  }
  window.centralWidget()->setFocus();
  EXPECT_EQ(ring_pixels(&window, area_of(window.power_button)), 0) << "no mark without the focus";
  EXPECT_EQ(ring_pixels(&window, area_of(window.node_grid->node_cards().at("fp-1"), 5)), 0);
}

// The settings dialog: each of its buttons and its page list marks the focus in its own shape
// (a check box with the style's frame around its text).
TEST_F(MainWindowFocusTest, TheSettingsMarkTheFocusToo) {
  click_at(window.menu_button);
  SettingsDialog* dialog = window.settings_dialog;
  ASSERT_NE(dialog, nullptr);
  dialog->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  std::set<QWidget*> checked;
  for (int i = 0; i < 12; ++i) {
    key(Qt::Key_Tab);
    QWidget* stop = focused();
    ASSERT_NE(stop, nullptr);
    ASSERT_EQ(stop->window(), dialog);
    if (qobject_cast<QCheckBox*>(stop)) continue;
    SCOPED_TRACE(stop->metaObject()->className());
    EXPECT_GT(ring_pixels(dialog, area_of(stop)), 40);
    checked.insert(stop);
  }
  EXPECT_GE(checked.size(), 2u) << "the language selector and the page list";
}

TEST_F(MainWindowFocusTest, TheUpdateDialogMarksTheFocusToo) {
  UpdateDialog dialog(h.controller.get(), &window);
  UpdateInfo offer;
  offer.version = "1.3";
  dialog.present(offer);
  ASSERT_TRUE(spin_until([&] { return QApplication::activeWindow() == &dialog; }));
  for (QPushButton* button : {dialog.secondary_button, dialog.action_button}) {
    ASSERT_TRUE(tab_to(button));
    EXPECT_GT(ring_pixels(&dialog, area_of(button)), 40) << button->text().toStdString();
  }
}

// A click gives a control no focus, so it leaves no mark and no key behind it.
TEST_F(MainWindowFocusTest, AClickLeavesTheFocusWhereItWas) {
  QWidget* start = focused();
  click_at(window.route_toggle->right_button);
  ASSERT_TRUE(spin_until([&] { return h->state.route_mode == "global"; }));
  click_at(window.node_grid->node_cards().at("fp-2"));
  ASSERT_TRUE(spin_until([&] { return h->state.selected_node_fingerprint == "fp-2"; }));
  EXPECT_EQ(focused(), start);
}

// Space on the power button connects; while it connects the button is disabled, yet the focus
// stays with it: the next Space changes nothing, and the mark stays.
TEST_F(MainWindowFocusTest, ThePowerButtonKeepsTheFocusWhileItConnects) {
  h.core.script("sleep 800\nprint sing-box started\nhang\n");
  ASSERT_TRUE(tab_to(window.power_button));
  key(Qt::Key_Space);
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::CONNECTING; }));
  EXPECT_FALSE(window.power_button->isEnabled());
  EXPECT_NE(focused(), window.route_toggle->left_button);
  EXPECT_NE(focused(), window.route_toggle->right_button);
  EXPECT_GT(ring_pixels(&window, area_of(window.power_button)), 40) << "the mark stays while it connects";
  key(Qt::Key_Space);
  key(Qt::Key_Space);

  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::CONNECTED; }));
  EXPECT_EQ(focused(), window.power_button);
  EXPECT_EQ(h->state.route_mode, "rules");
  EXPECT_EQ(h.saved_state().route_mode, "rules");
  EXPECT_EQ(h->state.proxy_mode, "proxy");

  key(Qt::Key_Space);  // the button again: disconnects
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::DISCONNECTED; }));
  EXPECT_EQ(focused(), window.power_button);
}

// The cards are one Tab stop: the selected card wears the mark first; the arrows move it, Space
// picks its node, the menu key opens its menu, and a far card scrolls into view.
TEST_F(MainWindowFocusTest, TheCardsAnswerTheKeys) {
  h.set_nodes(numbered_nodes(60));
  h->select_node("fp-3");
  h->state.allow_manual_address_edit = true;
  emit h->nodes_changed();
  NodeGrid* grid = window.node_grid;
  ASSERT_TRUE(tab_to(grid));
  EXPECT_EQ(grid->current_position(), 2u);

  key(Qt::Key_Right);
  EXPECT_EQ(grid->current_position(), 3u);
  key(Qt::Key_Down);
  EXPECT_EQ(grid->current_position(), 5u);
  key(Qt::Key_Left);
  EXPECT_EQ(grid->current_position(), 4u);
  key(Qt::Key_Up);
  key(Qt::Key_Up);
  key(Qt::Key_Up);
  EXPECT_EQ(grid->current_position(), 0u) << "held at the first row";
  key(Qt::Key_Space);
  ASSERT_TRUE(spin_until([&] { return h->state.selected_node_fingerprint == "fp-1"; }));
  EXPECT_EQ(h.saved_state().selected_node_fingerprint, "fp-1");

  QMenu* menu = nullptr;
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(spin_until([&] { return qobject_cast<QMenu*>(QApplication::activePopupWidget()) != nullptr; }));
    menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    QTest::keyClick(menu, Qt::Key_Escape);
  });
  // The menu key, as the platform hands it to the window.
  QContextMenuEvent menu_key(QContextMenuEvent::Keyboard, QPoint(), QPoint());
  QCoreApplication::sendEvent(window.windowHandle(), &menu_key);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->actions().size(), 1);
  spin_for(20ms);  // the menu goes
  window.activateWindow();  // which the offscreen platform leaves to the test once a popup closed
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  EXPECT_EQ(focused(), grid) << "back on the cards";

  key(Qt::Key_End);
  EXPECT_EQ(grid->current_position(), 59u);
  NodeCard* last = grid->node_cards().count("fp-60") ? grid->node_cards().at("fp-60") : nullptr;
  ASSERT_NE(last, nullptr) << "scrolled into view";
  EXPECT_TRUE(window.scroll_area->viewport()->rect().contains(
      QRect(last->mapTo(window.scroll_area->viewport(), QPoint(0, 0)), last->size())));
  EXPECT_GT(ring_pixels(&window, area_of(last, 5)), 40);
  key(Qt::Key_Return);
  ASSERT_TRUE(spin_until([&] { return h->state.selected_node_fingerprint == "fp-60"; }));

  // A new list keeps the mark on its node.
  std::vector<NodeRecord> nodes = numbered_nodes(60);
  std::rotate(nodes.begin(), nodes.begin() + 10, nodes.end());
  h->nodes = nodes;
  emit h->nodes_changed();
  EXPECT_EQ(grid->current_position(), 49u);
}

// The ad strip takes the focus as one stop with a mark, and a key opens the ad in view.
TEST_F(MainWindowFocusTest, AnAdOpensByKeyOnlyWhereItIsMarked) {
  std::vector<std::string> clicked;
  QObject::connect(window.ad_carousel, &AdCarousel::ad_clicked, &window,
                   [&](const nlohmann::ordered_json& ad) { clicked.push_back(ad.value("id", "")); });
  for (QWidget* page : window.ad_carousel->stack->findChildren<QWidget*>()) {
    EXPECT_EQ(page->focusPolicy(), Qt::NoFocus) << page->metaObject()->className();
  }
  ASSERT_TRUE(tab_to(window.ad_carousel));
  EXPECT_GT(ring_pixels(&window, area_of(window.ad_carousel)), 40);
  key(Qt::Key_Space);
  EXPECT_EQ(clicked, std::vector<std::string>{"ad-1"});
  key(Qt::Key_Tab);
  EXPECT_EQ(focused(), window.node_grid);
  key(Qt::Key_Space);
  EXPECT_EQ(clicked.size(), 1u) << "the next Space picks the marked card, not the ad";
}

}  // namespace
