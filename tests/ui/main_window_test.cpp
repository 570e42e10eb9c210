// The main window over a real controller (proxy-core stand-in, recording fakes): its layout,
// the node grid and summary, the address editor, the refreshes on each controller signal, the
// user's acts, the tray and the window's close and state changes.

#include "quorvane/ui/main_window.h"
#include "quorvane/ui/settings_dialog.h"
#include "quorvane/util/qt_text.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/no_leftovers.h"
#include "support/paint_counter.h"
#include "support/widget_input.h"

#include <QApplication>
#include <QCloseEvent>
#include <QInputDialog>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <set>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test fills a controller harness with nodes and state, builds the window on it, then clicks
// widgets, calls the window's methods or emits the controller's signals, and reads the result back
// from the widgets and the saved state. What the window should show from the start has to be set
// before it is made; a later direct change to the controller reaches the widgets once a signal or
// a refresh follows. Acts that finish later are awaited with spin_until, which runs under an
// ASSERT so that a timeout ends the test there. The environment registered here is a global object
// because it has to be in place before the tests run, and googletest owns it.
static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new NoLeftovers);

namespace {

// The core reports that it has started and then stays alive, so a connect can complete and the
// process keeps running until a disconnect ends it.
const char* const READY_CORE = "print sing-box started\nhang\n";

// Numbering starts at 1 while the vector starts at 0, so nodes[1] is the node with fingerprint
// fp-2. The tests below rely on that offset when they change a node by index.
std::vector<NodeRecord> numbered_nodes(int count) {
  std::vector<NodeRecord> nodes;
  for (int i = 1; i <= count; ++i) nodes.push_back(test_node(i, "node" + std::to_string(i) + ".example"));
  return nodes;
}

// Answers the next modal text question with `act` once it is open.
void answer_question(std::function<void(QInputDialog*)> act) {
  // The question blocks its caller in a nested event loop, so the answer must come from inside
  // that loop. Call this before the act that opens the dialog; the timer then looks every 5 ms for
  // an active modal input dialog. The function is captured by value because it outlives this call.
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    if (auto* dialog = qobject_cast<QInputDialog*>(QApplication::activeModalWidget())) {
      // Stopping first keeps the timer from firing again while the answer is given. The timer is
      // deleted later, not at once, because this code runs inside its own signal and still uses
      // the function held by the connection.
      poll->stop();
      poll->deleteLater();
      act(dialog);
    }
  });
  poll->start(5);
}

// The fixture gives each test its own harness and at most one window at a time. The window is made
// by the test itself, so that nodes, modes and icon can be put in place first.
class MainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { h.core.script(READY_CORE); }
  // A test may end while connected, also through a failed ASSERT. The disconnect is run to its end
  // here, while the window and the controller both still exist, so that no core process outlives
  // the test.
  void TearDown() override {
    if (h->connection_state != ConnectionState::DISCONNECTED) run_until_complete(h->disconnect());
  }

  // The reference stays valid until the fixture is destroyed or this is called again, which
  // replaces the window. The window gets a plain pointer to the controller, which the harness
  // keeps.
  MainWindow& make_window() {
    window = std::make_unique<MainWindow>(h.controller.get());
    return *window;
  }
  QString text(const char* key) const { return util::qstr(h->text(key)); }
  // The (row, column) of a card in the grid, from where the cards lie.
  std::pair<int, int> cell_of(const QString& fingerprint) const {
    // The sets hold the distinct y and x positions in ascending order, so the index of a card's
    // own position is its row or column. With cards at y 4, 120 and 236, the one at 236 is in row
    // 2. Just the cards that exist are counted, so in a long scrolled list row 0 is the topmost
    // row made, not the first of the list.
    std::set<int> rows, columns;
    for (const auto& [shown, card] : window->node_grid->node_cards()) {
      rows.insert(card->y());
      columns.insert(card->x());
    }
    const NodeCard* card = window->node_grid->node_cards().at(fingerprint);
    return {static_cast<int>(std::distance(rows.begin(), rows.find(card->y()))),
            static_cast<int>(std::distance(columns.begin(), columns.find(card->x())))};
  }
  // A fingerprint without a card makes at() throw, which fails the test instead of handing on a
  // null pointer.
  NodeCard* card_of(const char* fingerprint) const { return window->node_grid->node_cards().at(fingerprint); }
  // Puts the program's icon in the install folder.
  void install_icon() {
    // Call this before the window is made, since the window takes its icon during construction,
    // and once per test, because copy_file throws when the target already exists.
    fs::create_directories(h.paths.workspace / "docs");
    fs::copy_file(fs::path(QUORVANE_BINARY_DIR) / "docs" / "icon.ico", h.paths.workspace / "docs" / "icon.ico");
    h.controller->paths = h.paths;
  }

  // Declared before the window so that it is destroyed after it: the window holds a pointer to
  // this harness's controller until its own end.
  ControllerHarness h;
  std::unique_ptr<MainWindow> window;
};

TEST_F(MainWindowTest, BuildsTheFixedLayoutHiddenWithoutDialogs) {
  MainWindow& w = make_window();
  EXPECT_FALSE(w.isVisible());
  // Equal minimum and maximum sizes are what fix the window's size; the test of maximising below
  // expects the same 968 by 636.
  EXPECT_EQ(w.minimumSize(), QSize(968, 636));
  EXPECT_EQ(w.maximumSize(), QSize(968, 636));
  EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_FALSE(w.testAttribute(Qt::WA_SetWindowIcon)) << "no icon.ico in this install folder";
  EXPECT_TRUE(w._app_icon.isNull());
  EXPECT_EQ(w.windowTitle(), "Quorvane");
  EXPECT_EQ(w.centralWidget()->objectName(), "centralRoot");
  auto* left_panel = w.findChild<QFrame*>("leftPanel");
  ASSERT_NE(left_panel, nullptr);
  EXPECT_EQ(left_panel->minimumWidth(), 304);
  EXPECT_EQ(left_panel->maximumWidth(), 304);
  EXPECT_NE(w.findChild<QWidget*>("rightPanel"), nullptr);

  EXPECT_EQ(w.menu_button->objectName(), "menuButton");
  EXPECT_EQ(w.menu_button->size(), QSize(48, 38));
  EXPECT_EQ(w.power_button_host->size(), QSize(208, 208));
  EXPECT_EQ(w.power_button->objectName(), "powerButton");
  // The button sits centred in its host: 16 + 176 + 16 = 208 in both directions, which leaves 16
  // px around it for the shadow.
  EXPECT_EQ(w.power_button->geometry(), QRect(16, 16, 176, 176));
  EXPECT_EQ(w.summary_frame->objectName(), "detailCard");
  EXPECT_EQ(w.summary_frame->size(), QSize(224, 118));
  EXPECT_EQ(w.latency_button->objectName(), "latencyButton");
  EXPECT_EQ(w.latency_button->geometry(), QRect(6, 4, 74, 38));
  EXPECT_EQ(w.latency_button->text(), "Ping");
  EXPECT_EQ(w.selected_country_label->objectName(), "countryTitle");
  EXPECT_EQ(w.selected_flag_label->objectName(), "countryFlag");
  EXPECT_EQ(w.selected_latency_label->objectName(), "summaryLatency");
  EXPECT_EQ(w.ad_carousel->maximumWidth(), 550);
  EXPECT_EQ(w.node_grid->objectName(), "nodeScrollContainer");
  EXPECT_EQ(w.scroll_area->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(w.route_toggle->current_value, "rules");
  EXPECT_EQ(w.proxy_toggle->current_value, "proxy");
  EXPECT_EQ(w.route_toggle->left_button->text(), "Rules");
  EXPECT_EQ(w.proxy_toggle->right_button->text(), "TUN");
  EXPECT_EQ(w.usage_check_timer->interval(), 60000);
  EXPECT_TRUE(w.usage_check_timer->isActive());

  // The window is not shown here, so isVisible would be false for every child. isVisibleTo tells
  // whether the child would appear once the window is shown.
  EXPECT_FALSE(w.sync_status_capsule->isVisibleTo(&w)) << "hidden until a synchronisation is reported";
  EXPECT_FALSE(w.ad_carousel->isVisibleTo(&w)) << "no ads: no strip";
  EXPECT_EQ(w.settings_dialog, nullptr);
  EXPECT_EQ(w.update_dialog, nullptr);
  EXPECT_EQ(w.tray_icon, nullptr) << "the offscreen platform has no system tray";
  EXPECT_TRUE(w.power_button->isEnabled());
  EXPECT_TRUE(w.power_button->styleSheet().contains("stop:0 #eef2f6, stop:1 #d7dfe8"));
  // Half of the button's 176 px, which makes it a full circle.
  EXPECT_TRUE(w.power_button->styleSheet().contains("border-radius: 88px"));
  EXPECT_EQ(w.power_glyph->color(), QColor("#111111"));
  EXPECT_TRUE(w.styleSheet().contains("QFrame#leftPanel { background: rgba(255, 255, 255, 0.98); "
                                      "border: 1px solid #d3dae4; border-radius: 30px; }"));
}

TEST_F(MainWindowTest, TakesItsIconFromTheInstallFolder) {
  install_icon();
  MainWindow& w = make_window();
  EXPECT_TRUE(w.testAttribute(Qt::WA_SetWindowIcon));
  EXPECT_FALSE(w._app_icon.isNull());
  // The offscreen platform offers no tray, so the constructor makes no icon and the test asks for
  // one itself.
  w._create_tray_icon();
  EXPECT_FALSE(w.tray_icon->icon().isNull());
}

TEST_F(MainWindowTest, CardsFillTwoColumnsInListOrder) {
  h.set_nodes(numbered_nodes(5));
  MainWindow& w = make_window();
  ASSERT_EQ(w.node_grid->node_cards().size(), 5u);
  EXPECT_EQ(w.node_grid->node_order(), (std::vector<QString>{"fp-1", "fp-2", "fp-3", "fp-4", "fp-5"}));
  EXPECT_EQ(cell_of("fp-1"), std::make_pair(0, 0));
  // The node at index i lies in row i / 2 and column i % 2: fp-4 has index 3 and so lies in row 1,
  // column 1, and fp-5 with index 4 starts row 2 alone.
  EXPECT_EQ(cell_of("fp-2"), std::make_pair(0, 1));
  EXPECT_EQ(cell_of("fp-4"), std::make_pair(1, 1));
  EXPECT_EQ(cell_of("fp-5"), std::make_pair(2, 0));
  NodeCard* first = card_of("fp-1");
  EXPECT_EQ(first->width(), 246);
  EXPECT_EQ(first->parentWidget(), w.node_grid);
  EXPECT_EQ(first->address_text(), "node1.example");
  EXPECT_EQ(first->flag_text(), "🇯🇵");
  EXPECT_EQ(w.scroll_area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(MainWindowTest, ASelectionRestylesTheSameCardsAndTheSummary) {
  std::vector<NodeRecord> nodes = numbered_nodes(3);
  nodes[1].country_code = "DE";
  nodes[1].latency_ms = 201;
  h.set_nodes(nodes);
  MainWindow& w = make_window();
  w.show();
  // A copy, not a reference: it keeps the pointers from before the click, so the comparison below
  // can tell restyled cards from rebuilt ones.
  std::map<QString, NodeCard*> before = w.node_grid->node_cards();
  EXPECT_EQ(before.at("fp-1")->selected(), true) << "the selected look";

  click_at(before.at("fp-2"));
  ASSERT_TRUE(spin_until([&] { return h->state.selected_node_fingerprint == "fp-2"; }));
  EXPECT_EQ(h.saved_state().selected_node_fingerprint, "fp-2");
  EXPECT_EQ(w.node_grid->node_cards(), before) << "no card was rebuilt";
  EXPECT_EQ(before.at("fp-1")->selected(), false);
  EXPECT_EQ(before.at("fp-2")->selected(), true);
  EXPECT_EQ(w.selected_country_label->text(), "Germany");
  EXPECT_EQ(w.selected_flag_label->text(), "🇩🇪");
  EXPECT_EQ(w.selected_latency_label->text(), "201ms");
  // A measured latency has a colour of its own; without a reading the label shows -- in grey, as
  // the test with an emptied list expects.
  EXPECT_EQ(w.selected_latency_label->styleSheet(), "font-size: 17px; font-weight: 700; color: #ff9f1a;");
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED) << "selecting never connects";

  // A selection that matches no node: no card is selected, the summary shows the first node.
  h->select_node("gone");
  for (const auto& [fingerprint, card] : w.node_grid->node_cards()) EXPECT_EQ(card->selected(), false) << util::str(fingerprint);
  EXPECT_EQ(w.selected_flag_label->text(), "🇯🇵");
  EXPECT_EQ(w.selected_latency_label->text(), "--");
}

TEST_F(MainWindowTest, AChangedNodeListRebuildsTheGrid) {
  h.set_nodes(numbered_nodes(9));
  MainWindow& w = make_window();
  // Nine nodes make five rows, enough for the scroll bar to be allowed. The eight nodes set below
  // make four rows and turn it off again.
  EXPECT_EQ(w.scroll_area->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
  // A QPointer turns null when its card is deleted, which lets the test tell a card that is merely
  // hidden from one that is gone.
  QPointer<NodeCard> old_first = card_of("fp-1");

  // The ninth node is dropped and the first two change places, so the new order is fp-2, fp-1,
  // fp-3 and on to fp-8. Both the count and the order differ from the cards in place.
  std::vector<NodeRecord> reordered = numbered_nodes(8);
  std::swap(reordered[0], reordered[1]);
  h->nodes = reordered;
  emit h->nodes_changed();
  EXPECT_EQ(w.node_grid->node_order().front(), "fp-2");
  EXPECT_EQ(cell_of("fp-2"), std::make_pair(0, 0));
  EXPECT_EQ(cell_of("fp-1"), std::make_pair(0, 1));
  EXPECT_EQ(w.node_grid->node_cards().size(), 8u);
  EXPECT_EQ(w.scroll_area->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  ASSERT_TRUE(old_first);
  EXPECT_FALSE(old_first->isVisibleTo(&w)) << "hidden at once";
  // The old card still exists at this point, so its address cannot have been given to the new one
  // and the comparison means something.
  EXPECT_NE(card_of("fp-1"), old_first.data());
  // Handles the pending deferred deletions alone, without running the rest of the event loop.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(old_first.isNull()) << "deleted by the event loop";

  // With no node left there is nothing to summarise, and the labels fall back to their
  // placeholders instead of keeping the last node's values.
  h->nodes.clear();
  emit h->nodes_changed();
  EXPECT_TRUE(w.node_grid->node_cards().empty());
  EXPECT_TRUE(w.node_grid->node_order().empty());
  EXPECT_EQ(w.selected_country_label->text(), "-");
  EXPECT_EQ(w.selected_flag_label->text(), "🏳");
  EXPECT_EQ(w.selected_latency_label->text(), "--");
  EXPECT_EQ(w.selected_latency_label->styleSheet(), "font-size: 17px; font-weight: 700; color: #7f8c8d;");
}

TEST_F(MainWindowTest, ARefreshWithNothingChangedRestylesNoCard) {
  h.set_nodes(numbered_nodes(12));
  MainWindow& w = make_window();
  w.show();
  // Lets the paints of the first showing pass before the counter starts; otherwise they would be
  // counted as restyling.
  spin_for(50ms);
  const std::map<QString, NodeCard*> cards = w.node_grid->node_cards();
  PaintCounter painted;
  for (const auto& [fingerprint, card] : cards) painted.watch(card);

  // What a synchronisation that brought the same nodes announces, and a refresh of its own.
  emit h->nodes_changed();
  emit h->state_changed();
  // The direct call is held to the same rule as the two signals: no card may be painted again when
  // its node has not changed.
  w.refresh_nodes();
  spin_for(50ms);
  EXPECT_EQ(painted.total(), 0);
  EXPECT_EQ(w.node_grid->node_cards(), cards);

  // Index 2 is fp-3. The total being equal to that card's own paints proves that no other card was
  // painted.
  h->nodes[2].latency_ms = 87;
  emit h->nodes_changed();
  spin_for(50ms);
  EXPECT_EQ(cards.at("fp-3")->latency_shown().text, "87ms");
  EXPECT_GT(painted.paints(cards.at("fp-3")), 0);
  EXPECT_EQ(painted.total(), painted.paints(cards.at("fp-3"))) << "the other cards are left alone";
}

TEST_F(MainWindowTest, OneCardPerFingerprintTheFirstNodeWins) {
  std::vector<NodeRecord> nodes = numbered_nodes(3);
  NodeRecord twin = nodes[0];
  twin.address = "twin.example";
  twin.country_code = "DE";
  // The list becomes fp-1, fp-2, the twin of fp-1, fp-3. The twin must take no cell: fp-3 is the
  // third card and lies in row 1, column 0, whereas counting the twin would put it in column 1.
  nodes.insert(nodes.begin() + 2, twin);
  h.set_nodes(nodes);
  MainWindow& w = make_window();
  w.show();
  // The first pass checks the grid as constructed, the second the grid after a refresh with the
  // same duplicate still in the list.
  for (int refresh = 0; refresh < 2; ++refresh) {
    EXPECT_EQ(w.node_grid->node_order(), (std::vector<QString>{"fp-1", "fp-2", "fp-3"}));
    // Counts the real child widgets rather than the map's entries, so a card made for the twin and
    // then left out of the map would show up here.
    EXPECT_EQ(w.node_grid->findChildren<NodeCard*>(Qt::FindDirectChildrenOnly).size(), 3) << "no card without its node";
    EXPECT_EQ(card_of("fp-1")->address_text(), "node1.example");
    EXPECT_EQ(card_of("fp-1")->flag_text(), "🇯🇵");
    EXPECT_EQ(cell_of("fp-3"), std::make_pair(1, 0));
    emit h->nodes_changed();
  }
}

TEST_F(MainWindowTest, CardsStartAtTheTopOfTheirAreaAndCastTheirShadow) {
  h.set_nodes(numbered_nodes(3));
  MainWindow& w = make_window();
  w.show();
  spin_for(50ms);
  EXPECT_EQ(card_of("fp-1")->mapTo(w.scroll_area->viewport(), QPoint(0, 0)).y(), 4);
  EXPECT_EQ(card_of("fp-2")->y(), card_of("fp-1")->y());
  EXPECT_EQ(card_of("fp-3")->y() - card_of("fp-1")->y(), 108 + 8) << "the next row follows at the grid's spacing";

  // The order of the columns follows the layout direction at once, while cards of one column stay
  // aligned. The direction is put back before the picture is taken.
  w.node_grid->setLayoutDirection(Qt::RightToLeft);
  EXPECT_GT(card_of("fp-1")->x(), card_of("fp-2")->x()) << "right to left, the first column is the right one";
  EXPECT_EQ(card_of("fp-3")->x(), card_of("fp-1")->x());
  w.node_grid->setLayoutDirection(Qt::LeftToRight);
  EXPECT_LT(card_of("fp-1")->x(), card_of("fp-2")->x());

  const QImage shot = w.grab().toImage();
  // Both points lie at the middle of the 246 px wide card, under its bottom edge at 108: one 6 px
  // below, within the shadow, the other 80 px below, past it. The card fp-3 is in the last row, so
  // no other card lies beneath it.
  const QColor under = shot.pixelColor(card_of("fp-3")->mapTo(&w, QPoint(123, 108 + 6)));
  const QColor clear = shot.pixelColor(card_of("fp-3")->mapTo(&w, QPoint(123, 108 + 80)));
  EXPECT_EQ(clear.name(), "#ffffff");
  EXPECT_LT(under.lightness(), clear.lightness() - 3) << "the soft shadow below the card";
}

TEST_F(MainWindowTest, ThePowerButtonShadowGoesOnBelowItsHost) {
  MainWindow& w = make_window();
  w.show();
  spin_for(50ms);
  const QImage shot = w.grab().toImage();
  // The middle of the 208 px wide host, at the first pixel row below it, as the host's own rows
  // run from 0 to 207.
  const QPoint host_bottom = w.power_button_host->mapTo(&w, QPoint(104, 208));
  // Darkness from 0 for white to 255 for black, so a larger number means more shadow.
  const auto shade = [&](QPoint at) { return 255 - shot.pixelColor(at).lightness(); };
  const int inside = shade(host_bottom - QPoint(0, 1));
  const int outside = shade(host_bottom + QPoint(0, 1));
  EXPECT_GT(inside, 0) << "the shadow under the button";
  EXPECT_GT(outside, 0) << "the shadow goes on past the host";
  // The two samples are two pixel rows apart, so a slight fade is allowed. A shadow cut off at the
  // host's edge would give a larger step.
  EXPECT_LE(inside - outside, 3) << "no edge where the host ends";
}

TEST_F(MainWindowTest, ALongListMakesTheCardsInViewAndFollowsTheScrolling) {
  h.set_nodes(numbered_nodes(1000));
  MainWindow& w = make_window();
  w.show();
  spin_for(50ms);
  // A reference on purpose, unlike the copies in other tests: it shows the cards as they come and
  // go with the scrolling.
  const std::map<QString, NodeCard*>& cards = w.node_grid->node_cards();
  EXPECT_EQ(w.node_grid->node_order().size(), 1000u);
  EXPECT_LT(cards.size(), 30u) << "the rows in view and a row either side";
  EXPECT_TRUE(cards.contains("fp-1"));
  // A thousand nodes in two columns are 500 rows of 108 + 8 = 116 px. The last row has no gap
  // after it, and 4 px are added at the top and the bottom, which gives 58000. The full height is
  // reserved although few cards exist, so the scroll bar covers the whole list.
  EXPECT_EQ(w.node_grid->height(), 4 + 500 * 116 - 8 + 4);

  QScrollBar* bar = w.scroll_area->verticalScrollBar();
  EXPECT_TRUE(bar->isVisible());
  bar->setValue(bar->maximum());
  spin_for(20ms);
  EXPECT_LT(cards.size(), 30u);
  EXPECT_FALSE(cards.contains("fp-1"));
  NodeCard* last = card_of("fp-1000");
  EXPECT_TRUE(last->isVisible());
  EXPECT_EQ(last->address_text(), "node1000.example");
  // The card's geometry is relative to the grid, and the grid's position is negative once
  // scrolled. Adding the two gives the place in the viewport, where the whole card must fit.
  EXPECT_TRUE(w.scroll_area->viewport()->rect().contains(last->geometry().translated(w.node_grid->pos())));
  EXPECT_EQ(card_of("fp-999")->y(), last->y()) << "the last row, both columns";
  EXPECT_LT(card_of("fp-999")->x(), last->x());

  // A card made by scrolling must react to a click just like those made at the start.
  click_at(last);
  ASSERT_TRUE(spin_until([&] { return h->state.selected_node_fingerprint == "fp-1000"; }));
  EXPECT_EQ(last->selected(), true);
  EXPECT_EQ(w.selected_latency_label->text(), "--");
}

TEST_F(MainWindowTest, TheAddressEditorStoresATrimmedAnswerOnly) {
  h.set_nodes(numbered_nodes(2));
  h->state.allow_manual_address_edit = true;
  MainWindow& w = make_window();
  NodeCard* card = card_of("fp-2");
  EXPECT_TRUE(card->manual_edit_enabled);

  QString title, label, prefilled;
  // Capturing local variables by reference works because the signal emitted below returns only
  // after the dialog has closed. They can therefore be checked right after it.
  answer_question([&](QInputDialog* dialog) {
    title = dialog->windowTitle();
    label = dialog->labelText();
    prefilled = dialog->textValue();
    dialog->reject();
  });
  emit card->edit_requested("fp-2", "node2.example");
  EXPECT_EQ(title, "Edit address");
  EXPECT_EQ(label, text("dialog.address_edit.label"));
  EXPECT_EQ(prefilled, "node2.example");
  EXPECT_TRUE(h->state.sync_with_server_address) << "cancel changes nothing";

  // Spaces and a tab alone are empty after trimming, so even an accepted answer must leave the
  // state as it was.
  answer_question([](QInputDialog* dialog) {
    dialog->setTextValue("  \t ");
    dialog->accept();
  });
  w._edit_address("fp-2", "node2.example");
  EXPECT_TRUE(h->state.sync_with_server_address) << "a blank answer changes nothing";

  answer_question([](QInputDialog* dialog) {
    dialog->setTextValue("  10.0.0.7 ");
    dialog->accept();
  });
  w._edit_address("fp-2", "node2.example");
  EXPECT_FALSE(h->state.sync_with_server_address);
  EXPECT_FALSE(h.saved_state().sync_with_server_address);
  EXPECT_EQ(card->address_text(), "10.0.0.7") << "the same card shows the typed address";
  EXPECT_EQ(card_of("fp-2"), card);

  // Taking the pre-filled address unchanged stores it as the node's own, too.
  h->state.sync_with_server_address = true;
  // The flag was set back to true just before, so its change to false shows that this answer was
  // stored, although the address itself looks the same.
  answer_question([](QInputDialog* dialog) { dialog->accept(); });
  w._edit_address("fp-1", "node1.example");
  EXPECT_FALSE(h->state.sync_with_server_address);
  EXPECT_EQ(card_of("fp-1")->address_text(), "node1.example");
}

TEST_F(MainWindowTest, StateAndLanguageRefreshes) {
  h->state.route_mode = "global";
  h->state.proxy_mode = "tun";
  MainWindow& w = make_window();
  w.show();
  EXPECT_EQ(w.route_toggle->current_value, "global") << "the saved modes at construction";
  EXPECT_EQ(w.proxy_toggle->current_value, "tun");

  // A value that is not one of the toggle's leaves it where it was; no mode is sent back.
  h->state.route_mode = "smart";
  // Setting the route to an unknown value and the proxy to a valid one in a single signal shows
  // that the toggles are updated independently of each other.
  h->state.proxy_mode = "proxy";
  emit h->state_changed();
  EXPECT_EQ(w.route_toggle->current_value, "global");
  EXPECT_EQ(w.proxy_toggle->current_value, "proxy");
  // Still the unknown value: a refresh that sent the toggle's own mode back would have overwritten
  // it with global.
  EXPECT_EQ(h->state.route_mode, "smart");

  emit h->sync_status_changed("failed");
  EXPECT_EQ(w._sync_status_state, "failed");
  EXPECT_EQ(w.sync_status_capsule->text_label->text(), "Sync failed");
  h->set_language("zh-CN");
  EXPECT_EQ(w.windowTitle(), text("app.title"));
  EXPECT_EQ(w.route_toggle->left_button->text(), "规则");
  EXPECT_EQ(w.latency_button->text(), "测速");
  EXPECT_EQ(w.sync_status_capsule->state(), "failed") << "the capsule keeps its state";
  EXPECT_EQ(w.sync_status_capsule->text_label->text(), "同步失败");
  emit h->sync_status_changed("success");
  // Success hides the capsule again, whereas a failure stays on display, even through a change of
  // language.
  EXPECT_FALSE(w.sync_status_capsule->isVisibleTo(&w));

  EXPECT_EQ(w.settings_dialog, nullptr) << "a refresh never makes the settings dialog";
  // The first click makes the dialog, with the window as its parent; later clicks show the same
  // one again.
  click_at(w.menu_button);
  ASSERT_NE(w.settings_dialog, nullptr);
  SettingsDialog* dialog = w.settings_dialog;
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_EQ(dialog->parentWidget(), &w);
  dialog->hide();
  click_at(w.menu_glyph);  // the glyph lets the press through to its button
  EXPECT_EQ(w.settings_dialog, dialog) << "one dialog for the window's life";
  EXPECT_TRUE(dialog->isVisible());
}

TEST_F(MainWindowTest, AdsFollowTheController) {
  h->ads = {nlohmann::ordered_json{{"id", "a1"}, {"title", "First"}}};
  MainWindow& w = make_window();
  w.show();
  EXPECT_TRUE(w.ad_carousel->isVisibleTo(&w));
  EXPECT_EQ(w.ad_carousel->height(), 86);
  ASSERT_EQ(w.ad_carousel->ads.size(), 1u);
  // The controller's list is changed in place, so the strip has to read it anew when the signal
  // arrives.
  h->ads.push_back(nlohmann::ordered_json{{"id", "a2"}, {"title", "Second"}});
  emit h->ads_changed();
  EXPECT_EQ(w.ad_carousel->ads, h->ads);
  h->ads.clear();
  emit h->ads_changed();
  EXPECT_FALSE(w.ad_carousel->isVisibleTo(&w));
}

TEST_F(MainWindowTest, ThePowerButtonShowsEachConnectionState) {
  MainWindow& w = make_window();
  struct Look {
    const char* value;
    const char* gradient;
    bool enabled;
  };
  // The values are sent by signal alone, with no core started, so the controller's own state stays
  // disconnected and the look follows the signal's argument.
  for (const Look& look : {Look{"connecting", "stop:0 #fff8e8, stop:1 #ffe8b2", false},
                           Look{"connected", "x2:1, y2:1, stop:0 #7be3a1, stop:1 #2fbf71", true},
                           Look{"error", "stop:0 #fff1f2, stop:1 #ffd7db", true},
                           Look{"disconnected", "stop:0 #eef2f6, stop:1 #d7dfe8", true}}) {
    emit h->connection_changed(look.value);
    EXPECT_TRUE(w.power_button->styleSheet().contains(look.gradient)) << look.value;
    EXPECT_EQ(w.power_button->isEnabled(), look.enabled) << look.value;
    EXPECT_EQ(w.power_glyph->color(), QColor("#111111")) << look.value;
  }
  // The corner radius follows the button's size, never below 24 px.
  emit h->connection_changed("connected");
  // The radius is half of the shorter side: 160 by 160 gives 80. For 40 by 60 it would be 20,
  // which is raised to the minimum of 24.
  w.power_button->resize(160, 160);
  w._update_power_button_style();
  EXPECT_TRUE(w.power_button->styleSheet().contains("border-radius: 80px"));
  EXPECT_TRUE(w.power_button->styleSheet().contains("#2fbf71")) << "keeps the stored background";
  w.power_button->resize(40, 60);
  w._update_power_button_style();
  EXPECT_TRUE(w.power_button->styleSheet().contains("border-radius: 24px"));
}

TEST_F(MainWindowTest, AWindowMadeWhileConnectingStartsDisabled) {
  // No signal is emitted after this, so the constructor itself has to read the state. TearDown
  // finds it not disconnected and runs a disconnect.
  h->connection_state = ConnectionState::CONNECTING;  // as after a restart to resume the connection
  MainWindow& w = make_window();
  EXPECT_FALSE(w.power_button->isEnabled());
  EXPECT_TRUE(w.power_button->styleSheet().contains("#ffe8b2"));
}

TEST_F(MainWindowTest, ThePowerButtonConnectsAndDisconnects) {
  h.set_nodes(numbered_nodes(2));
  MainWindow& w = make_window();
  w.show();
  click_at(w.power_button);
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::CONNECTED; }));
  EXPECT_TRUE(w.power_button->isEnabled());
  EXPECT_TRUE(w.power_button->styleSheet().contains("#2fbf71"));
  // The click animates the button's geometry. Once that is over, the button must be back at
  // exactly its resting place, or repeated clicks would shift it.
  spin_for(200ms);  // the bounce has ended
  EXPECT_EQ(w.power_button->geometry(), QRect(16, 16, 176, 176));
  EXPECT_TRUE(w.power_button->styleSheet().contains("border-radius: 88px"));

  click_at(w.power_button);
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::DISCONNECTED; }));
  EXPECT_FALSE(h->singbox.is_running());
}

TEST_F(MainWindowTest, TogglesAndTheLatencyButtonStartTheirOperations) {
  std::vector<NodeRecord> nodes = numbered_nodes(1);
  nodes[0].address = "127.0.0.1";
  // A measurement that fails shows as -1 in the summary and on the card, distinct from the -- of a
  // node that was not measured.
  nodes[0].port = 9;  // nothing listens: a failed measurement
  h.set_nodes(nodes);
  MainWindow& w = make_window();
  w.show();
  click_at(w.route_toggle->right_button);
  // Waits for the saved state rather than the one in memory, so the change is known to have been
  // stored.
  ASSERT_TRUE(spin_until([&] { return h.saved_state().route_mode == "global"; }));
  click_at(w.proxy_toggle->left_button);  // already the value: nothing is sent
  click_at(w.latency_button);
  ASSERT_TRUE(spin_until([&] { return w.selected_latency_label->text() == "-1"; }));
  EXPECT_EQ(card_of("fp-1")->latency_shown().text, "-1");
  EXPECT_EQ(h->state.proxy_mode, "proxy");
}

TEST_F(MainWindowTest, WithoutATrayClosingEndsTheWindow) {
  MainWindow& w = make_window();
  // Close-to-tray is on, yet there is no tray here to hide in, so the close must be accepted;
  // otherwise the window could not be brought back.
  ASSERT_TRUE(h->state.close_to_tray_on_close);
  w.show();
  w._refresh_tray_menu();  // nothing to refresh
  // With this set, Qt ends the application when its last window has closed, which is how a plain
  // close leads to an exit.
  EXPECT_TRUE(QGuiApplication::quitOnLastWindowClosed());
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
}

TEST_F(MainWindowTest, StaysAtItsNormalSize) {
  MainWindow& w = make_window();
  w.show();
  w.showMaximized();
  // The return to the normal size need not happen within the call that maximises, so the event
  // loop is given up to two seconds for it.
  ASSERT_TRUE(spin_until([&] { return !w.isMaximized(); }, 2s));
  w.showFullScreen();
  ASSERT_TRUE(spin_until([&] { return !w.isFullScreen(); }, 2s));
  EXPECT_EQ(w.size(), QSize(968, 636));
}

// The tray, made as on a system that has one.
class MainWindowTrayTest : public MainWindowTest {
 protected:
  // The order matters: the icon file has to be there before the window is made, and the tray is
  // created from the finished window. Without the icon the tray still exists, but with an empty
  // picture.
  MainWindow& make_tray_window(bool with_icon = true) {
    if (with_icon) install_icon();
    MainWindow& w = make_window();
    w._create_tray_icon();
    return w;
  }
  // The texts come in menu order, so entries()[1] is the one that connects or disconnects.
  std::vector<QString> entries() const {
    std::vector<QString> texts;
    for (QAction* action : window->tray_menu->actions()) texts.push_back(action->text());
    return texts;
  }
};

TEST_F(MainWindowTrayTest, TheMenuFollowsTheConnectionAndTheNodes) {
  MainWindow& w = make_tray_window(/*with_icon=*/false);
  EXPECT_TRUE(w.tray_icon->isVisible()) << "made visible, even without an icon";
  EXPECT_TRUE(w.tray_icon->icon().isNull());
  EXPECT_EQ(w.tray_icon->contextMenu(), w.tray_menu);
  EXPECT_EQ(w.tray_icon->toolTip(), "Quorvane");
  EXPECT_TRUE(w.tray_menu->styleSheet().contains("QMenu::item:selected { background: #e8f2ff; color: #1677ff; }"));
  EXPECT_EQ(entries(), (std::vector<QString>{"Open Quorvane", "Connect", "Exit"}));
  EXPECT_FALSE(w.tray_toggle_action->isEnabled()) << "no node to connect";

  h.set_nodes(numbered_nodes(1));
  emit h->nodes_changed();
  EXPECT_TRUE(w.tray_toggle_action->isEnabled());

  w.tray_toggle_action->trigger();
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::CONNECTED; }));
  EXPECT_EQ(entries()[1], "Disconnect");
  EXPECT_TRUE(w.tray_toggle_action->isEnabled());

  // The state is set without a signal, so the menu learns of it only when it is about to open.
  // This shows that opening the menu refreshes it by itself.
  h->connection_state = ConnectionState::CONNECTING;
  emit w.tray_menu->aboutToShow();
  EXPECT_EQ(entries()[1], "Connecting…");
  EXPECT_FALSE(w.tray_toggle_action->isEnabled());
  // Called directly because the disabled action would not trigger. The core still running
  // afterwards shows that no disconnect was started.
  w._on_tray_toggle_requested();  // while connecting: nothing
  spin_for(50ms);
  EXPECT_TRUE(h->singbox.is_running());
  // Puts the true state back, as the core is in fact running; while it says connecting, the
  // trigger below would do nothing.
  h->connection_state = ConnectionState::CONNECTED;
  emit w.tray_menu->aboutToShow();

  w.tray_toggle_action->trigger();
  ASSERT_TRUE(spin_until([&] { return h->connection_state == ConnectionState::DISCONNECTED; }));
  EXPECT_EQ(entries()[1], "Connect");

  h->set_language("fa");
  EXPECT_EQ(entries(), (std::vector<QString>{"باز کردن پنجره", "اتصال", "خروج"}));
}

TEST_F(MainWindowTrayTest, ClosingHidesToTheTrayAndTheTrayBringsItBack) {
  MainWindow& w = make_tray_window();
  w.show();
  // The settings dialog is opened so that the close has to hide it along with the window.
  click_at(w.menu_button);
  ASSERT_NE(w.settings_dialog, nullptr);
  EXPECT_FALSE(w.close()) << "the close is refused";
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.settings_dialog->isVisible());
  EXPECT_TRUE(w.tray_icon->isVisible());

  // A request for the context menu must not bring the window up; a click, a double click and the
  // menu's open entry each do.
  emit w.tray_icon->activated(QSystemTrayIcon::Context);
  EXPECT_FALSE(w.isVisible());
  emit w.tray_icon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.settings_dialog->isVisible()) << "the dialog stays hidden";
  w.hide();
  emit w.tray_icon->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_TRUE(w.isVisible());
  w.hide();
  w.tray_open_action->trigger();
  EXPECT_TRUE(w.isVisible());

  // With the setting off the same close is accepted, although the tray icon is still there.
  h->set_close_to_tray_enabled(false);
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.tray_icon->isVisible()) << "only an exit hides the icon";
}

// An icon that could not be read leaves the tray without a picture to click: closing ends the
// window as with close-to-tray off, instead of hiding it out of reach.
TEST_F(MainWindowTrayTest, WithoutAnIconInTheTrayClosingEndsTheWindow) {
  MainWindow& w = make_tray_window(/*with_icon=*/false);
  ASSERT_TRUE(h->state.close_to_tray_on_close);
  w.show();
  click_at(w.menu_button);
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.settings_dialog->isVisible());
}

// Runs the application's event loop until `act` has made it quit; answers exec's code, 1
// when nothing quit it within a few seconds.
int exec_until_quit(const std::function<void()>& act) {
  // The act is queued so that it runs once exec has started its loop; a quit before that would
  // have no effect on it.
  QTimer::singleShot(0, act);
  QTimer safety;
  safety.setSingleShot(true);
  // Exits with 1, while an ordinary quit gives 0, so callers can tell a real quit from a loop that
  // had to be stopped.
  QObject::connect(&safety, &QTimer::timeout, [] { QCoreApplication::exit(1); });
  safety.start(5000);
  return QApplication::exec();
}

TEST_F(MainWindowTrayTest, ExitQuitsTheApplicationAndClosesTheShownWindow) {
  MainWindow& w = make_tray_window();
  w.show();
  click_at(w.menu_button);
  EXPECT_EQ(exec_until_quit([&] { w.tray_exit_action->trigger(); }), 0);
  // The exit entry sets this flag, and the shown window then closes although close-to-tray is on
  // and the tray has its icon.
  EXPECT_TRUE(w._force_close);
  EXPECT_FALSE(w.isVisible());
  EXPECT_FALSE(w.settings_dialog->isVisible());
  EXPECT_FALSE(w.tray_icon->isVisible());
}

// An exit the controller asks for (after starting an elevated copy or an installer) is not
// turned into hiding in the tray.
TEST_F(MainWindowTrayTest, AQuitFromElsewhereEndsTheApplicationToo) {
  MainWindow& w = make_tray_window();
  w.show();
  ASSERT_TRUE(h->state.close_to_tray_on_close);
  // Nothing here goes through the tray's exit entry. The answer 0 shows that the quit itself ended
  // the loop, not the safety timer.
  EXPECT_EQ(exec_until_quit([] { QCoreApplication::quit(); }), 0);
  EXPECT_FALSE(w.isVisible());
}

}  // namespace
