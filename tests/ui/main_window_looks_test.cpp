// What the main window shows in each language and direction: whole addresses on the cards,
// whole country names in the summary, cards that assistive tools can read, the margins right to
// left, the address editor's width, and the look of its menus.

#include "quorvane/ui/application_language.h"
#include "quorvane/ui/main_window.h"
#include "quorvane/util/qt_text.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <QAccessible>
#include <QApplication>
#include <QInputDialog>
#include <QMenu>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

// The order counts: the address editor's test reads its widths by position, 0 for English, 1 for
// Chinese and 2 for Persian, and expects exactly three.
const char* const LANGUAGES[] = {"en", "zh-CN", "fa"};

class MainWindowLooksTest : public ::testing::Test {
 protected:
  MainWindowLooksTest() { language.follow(h.controller.get()); }

  // The nodes are set before the window is built, so no change signal is needed for the cards to
  // appear. The reference returned is to the fixture's own window and ends with it or with the
  // next call.
  MainWindow& make_window(const std::vector<NodeRecord>& nodes) {
    h.set_nodes(nodes);
    window = std::make_unique<MainWindow>(h.controller.get());
    window->show();
    return *window;
  }
  // Looked up afresh at each call, so no test holds a card across a rebuild of the grid; `at`
  // throws when the fingerprint has no card.
  NodeCard* card_of(const char* fingerprint) const { return window->node_grid->node_cards().at(fingerprint); }
  QString text(const char* key) const { return util::qstr(h->text(key)); }

  // Destroyed in reverse: first the window, then the language, which follows the controller, and
  // the controller last.
  ControllerHarness h;
  ApplicationLanguage language;  // Persian turns the application right to left
  std::unique_ptr<MainWindow> window;
};

// Answers the next popup or modal window of type T with `act` once it is open.
template <typename T>
void when_open(std::function<void(T*)> act) {
  // A modal dialog or a menu can hold its caller in an event loop of its own, so this must be
  // called before the action that opens it; the timer goes on firing inside that loop. It is on
  // the heap because it outlives this function, and whatever `act` captures by reference must live
  // until the window opens.
  auto* poll = new QTimer();
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    QWidget* open = QApplication::activePopupWidget() ? QApplication::activePopupWidget() : QApplication::activeModalWidget();
    if (auto* widget = qobject_cast<T*>(open)) {
      // Stopped before `act`, so that events handled during it can't answer the window twice.
      // Deletion is deferred because this code runs inside the timer's own signal.
      poll->stop();
      poll->deleteLater();
      act(widget);
    }
  });
  poll->start(5);
}

TEST_F(MainWindowLooksTest, TheLongestIpv4AddressShowsWholeInEveryLanguage) {
  std::vector<NodeRecord> nodes{test_node(1, "123.231.213.132", "US"), test_node(2, "edge-01.tokyo.example.net")};
  nodes[0].latency_ms = 87;
  MainWindow& w = make_window(nodes);
  // One window goes through all the languages, so the cards already on show have to fit their text
  // again at each change.
  for (const char* code : LANGUAGES) {
    SCOPED_TRACE(code);
    h->set_language(code);
    EXPECT_EQ(w.layoutDirection(), std::string_view(code) == "fa" ? Qt::RightToLeft : Qt::LeftToRight);
    EXPECT_EQ(card_of("fp-1")->address_shown(), "123.231.213.132");
    EXPECT_TRUE(card_of("fp-2")->address_shown().contains(QChar(0x2026))) << "a longer host name is cut";
  }
}

TEST_F(MainWindowLooksTest, AssistiveToolsHearEachCardInTheInterfaceLanguage) {
  std::vector<NodeRecord> nodes{test_node(1, "104.16.1.1", "US"), test_node(2, "104.16.1.2", "GB"),
                                test_node(3, "104.16.1.3", "DE")};
  // The three nodes cover the three wordings: 87 is a measured latency, -1 a failed one, and the
  // third node keeps its unset value, which reads as not tested.
  nodes[0].latency_ms = 87;
  nodes[1].latency_ms = -1;
  MainWindow& w = make_window(nodes);
  auto description = [&](const char* fingerprint) {
    return QAccessible::queryAccessibleInterface(card_of(fingerprint))->text(QAccessible::Description);
  };
  EXPECT_EQ(QAccessible::queryAccessibleInterface(card_of("fp-1"))->text(QAccessible::Name), "104.16.1.1");
  // Nothing was selected explicitly: the first node counts as selected from the start.
  EXPECT_EQ(description("fp-1"), "United States, latency 87ms, selected");
  EXPECT_EQ(description("fp-2"), "United Kingdom, latency failed");
  EXPECT_EQ(description("fp-3"), "Germany, latency not tested");

  h->select_node("fp-2");
  EXPECT_EQ(description("fp-1"), "United States, latency 87ms");
  EXPECT_TRUE(QAccessible::queryAccessibleInterface(card_of("fp-2"))->state().selected);
  h->set_language("zh-CN");
  EXPECT_EQ(description("fp-2"), "英国，延迟 失败，已选中");
  EXPECT_EQ(w.node_grid->node_cards().size(), 3u);
}

// The summary's country fills its column's two lines before anything is cut, and a name that
// still does not fit is cut at its end, never at both.
TEST_F(MainWindowLooksTest, TheSummaryShowsTheCountryWholeOrCutAtItsEnd) {
  std::vector<NodeRecord> nodes{test_node(1, "104.16.1.1", "US"), test_node(2, "104.16.1.2", "ZZ")};
  // The code ZZ belongs to no country, so the summary has to use the name given here.
  nodes[1].country_name = "The Most Serene Republic of Longcountryname";
  MainWindow& w = make_window(nodes);
  FittedLabel* label = w.selected_country_label;
  // Each line is measured in the label's own font against the column's 112 pixels, and the label
  // must be tall enough for its lines: two lines need at least twice the line spacing.
  auto lines_fit = [&] {
    const QStringList lines = label->text().split('\n');
    EXPECT_LE(lines.size(), 2);
    for (const QString& line : lines) {
      EXPECT_LE(label->fontMetrics().horizontalAdvance(line), 112) << line.toStdString();
    }
    EXPECT_LE(label->width(), 112);
    EXPECT_GE(label->height(), label->fontMetrics().lineSpacing() * static_cast<int>(lines.size()));
  };
  for (const char* code : LANGUAGES) {
    SCOPED_TRACE(code);
    h->set_language(code);
    // Turning line breaks back into spaces gives the full name again only if nothing was cut:
    // "United\nStates" becomes "United States".
    EXPECT_EQ(label->text().replace('\n', ' '), util::qstr(h->country_display_name(h->nodes[0])));
    lines_fit();
  }
  h->set_language("en");
  EXPECT_EQ(label->text(), "United\nStates");
  EXPECT_EQ(label->font().pixelSize(), 19) << "the summary's own type";

  h->select_node("fp-2");
  EXPECT_TRUE(label->text().replace('\n', ' ').startsWith("The Most Serene")) << label->text().toStdString();
  EXPECT_TRUE(label->text().endsWith(QChar(0x2026)));
  EXPECT_EQ(label->toolTip(), "The Most Serene Republic of Longcountryname") << "the whole name on hover";
  lines_fit();
}

TEST_F(MainWindowLooksTest, RightToLeftThePanelKeepsItsDistanceFromTheEdge) {
  MainWindow& w = make_window({test_node(1, "104.16.1.1")});
  auto* panel = w.findChild<QFrame*>("leftPanel");
  // Layout changes are carried out through the event loop, so the geometry is read only after it
  // has run; the same holds after each change of language.
  spin_for(20ms);
  EXPECT_EQ(panel->geometry().left(), 24);
  // The scroll area's place while the layout is still left to right, kept for comparison with its
  // mirrored place.
  const QRect ad_area(w.scroll_area->mapTo(&w, QPoint(0, 0)), w.scroll_area->size());
  h->set_language("fa");
  spin_for(20ms);
  // QRect::right() is the last column inside the rectangle, hence the 1: in a window 1000 wide, a
  // panel ending at column 975 leaves 1000 - 1 - 975 = 24 pixels.
  EXPECT_EQ(w.width() - 1 - panel->geometry().right(), 24) << "as far from the right edge as from the left";
  EXPECT_EQ(w.scroll_area->width(), ad_area.width());
  EXPECT_EQ(w.scroll_area->mapTo(&w, QPoint(0, 0)).x(), w.width() - 1 - ad_area.right()) << "the right panel mirrored";
  // Going back shows that the margins are swapped again and do not add up over several changes.
  h->set_language("en");
  spin_for(20ms);
  EXPECT_EQ(panel->geometry().left(), 24);
}

TEST_F(MainWindowLooksTest, TheAddressEditorIsAsWideInEveryLanguage) {
  MainWindow& w = make_window({test_node(1, "104.16.1.1")});
  std::vector<int> widths;
  for (const char* code : LANGUAGES) {
    h->set_language(code);
    // Set up before `_edit_address`, which returns only once the dialog has been answered; that
    // also keeps the captured references valid.
    when_open<QInputDialog>([&](QInputDialog* dialog) {
      widths.push_back(dialog->width());
      EXPECT_EQ(dialog->windowTitle(), text("dialog.address_edit.title"));
      EXPECT_EQ(dialog->textValue(), "104.16.1.1");
      dialog->reject();
    });
    w._edit_address("fp-1", "104.16.1.1");
  }
  // Shows that the dialog opened once in each language, and guards the indexing below.
  ASSERT_EQ(widths.size(), 3u);
  EXPECT_GE(widths[1], 380) << "Chinese";
  EXPECT_EQ(widths[0], widths[1]);
  EXPECT_EQ(widths[2], widths[1]);
  EXPECT_EQ(h->state.manual_address_overrides.size(), 0u) << "cancelled";
}

// Outside a menu's rounded border its window is left clear.
void expect_no_square_corners(QMenu* menu) {
  ASSERT_TRUE(menu->testAttribute(Qt::WA_TranslucentBackground));
  QImage picture(menu->size(), QImage::Format_ARGB32_Premultiplied);
  // The picture starts out clear, so any pixel the menu does not paint keeps an alpha of 0.
  picture.fill(Qt::transparent);
  // DrawChildren alone leaves out DrawWindowBackground, which would have render() fill the
  // window's background, corners included.
  menu->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(picture.pixelColor(0, 0).alpha(), 0) << "corner";
  // Without this check a menu that painted nothing at all would pass the one for the corner.
  EXPECT_EQ(picture.pixelColor(menu->width() / 2, menu->height() - 3), QColor("#ffffff")) << "inside the border";
}

TEST_F(MainWindowLooksTest, TheCardMenuLooksLikeTheTrayMenuWithoutSquareCorners) {
  MainWindow& w = make_window({test_node(1, "104.16.1.1")});
  w._create_tray_icon();
  h->state.allow_manual_address_edit = true;
  // Writing the state's field directly announces nothing, so the cards are refreshed by hand.
  w.refresh_nodes();
  QString card_menu_style;
  when_open<QMenu>([&](QMenu* menu) {
    // Copied while the menu is open, since the comparison comes after it has closed.
    card_menu_style = menu->styleSheet();
    expect_no_square_corners(menu);
    menu->close();
  });
  click_at(card_of("fp-1"), Qt::RightButton);
  ASSERT_TRUE(spin_until([&] { return !card_menu_style.isEmpty(); }));
  EXPECT_EQ(card_menu_style, w.tray_menu->styleSheet());
  EXPECT_TRUE(card_menu_style.contains("border-radius: 12px"));

  // popup() returns at once, so this menu can be waited for and examined here, without
  // `when_open`.
  w.tray_menu->popup(QPoint(100, 100));
  ASSERT_TRUE(spin_until([&] { return w.tray_menu->isVisible(); }));
  expect_no_square_corners(w.tray_menu);
  w.tray_menu->close();
}

}  // namespace
