/*
 * Checks how a latency becomes a text and a colour, then drives a card widget inside a small host
 * window through set_data, synthetic mouse events and rendered pixels. set_data supplies what the
 * card paints, what its menu signal carries and whether that menu may open. The look is checked on
 * an image of the card, either at single pixels or by finding dark ink within horizontal bands, so
 * those numbers depend on the geometry each test gives the card. Clicks and menus arrive through
 * the event loop, so tests turn it before they count signals.
 */
#include "quorvane/ui/widgets/latency_display.h"
#include "quorvane/ui/widgets/node_card.h"
#include "support/event_loop.h"
#include "support/paint_counter.h"
#include "support/widget_input.h"

#include <QAccessible>
#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QSignalSpy>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// A press handed straight to the card, with no turn of the event loop after it.
void send_left_press(QWidget* widget) {
  const QPointF at(10, 10);
  QMouseEvent press(QEvent::MouseButtonPress, at, widget->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // sendEvent runs the card's press handler before it returns, while anything the handler defers
  // still waits in the loop. The tests use that gap to count clicks or to delete the card.
  QApplication::sendEvent(widget, &press);
}

// The card is a child of host, which deletes it at the end of a test. A test may also delete it
// earlier, since a destroyed child leaves its parent's list and is not deleted twice.
class NodeCardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resize(300, 160);
    // Gives the area behind the card a known colour, which the tests read wherever the card itself
    // paints nothing: before its first data and outside its rounded corners.
    host.setStyleSheet("background: #eef2f7;");
    card = new NodeCard("fp-1", &host);
    // The width of 246 recurs in the tests as a number: 123 is the middle column, and 246 - 18 is
    // the right limit for text.
    card->setGeometry(20, 20, 246, 108);
    host.show();
  }

  // Runs `act` on every context menu that opens while `input` runs and a little after; answers
  // how many opened.
  int with_menus(const std::function<void()>& input, const std::function<void(QMenu*)>& act) {
    int menus = 0;
    QTimer poll;
    // Timers also fire inside a nested event loop, so a menu that holds up input() until it closes
    // is still found and handed to act.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        // Counts polls that find a menu, not menus as such, so act must close or delete the one it
        // gets; a menu left open would be counted again 5 ms later.
        ++menus;
        act(menu);
      }
    });
    poll.start(5);
    input();
    // Keeps polling after input() returns, both for a menu that opens late and for a second one
    // that should not open at all.
    spin_for(std::chrono::milliseconds(80));
    return menus;
  }

  QWidget host;
  NodeCard* card;
};

TEST(LatencyDisplayTest, BandsAndTexts) {
  struct Case {
    std::optional<std::int64_t> latency;
    const char* text;
    const char* color;
  };
  // The cases stand on both sides of each limit: 200 is still green and 201 orange, 1000 still
  // orange and 1001 red. Every negative value collapses into the text -1, as -7 shows, while a
  // missing value has its own text and a grey colour.
  const Case cases[] = {
      {std::nullopt, "--", "#7f8c8d"}, {-1, "-1", "#ff4d4f"},     {-7, "-1", "#ff4d4f"},
      {0, "0ms", "#2ecc71"},           {87, "87ms", "#2ecc71"},    {200, "200ms", "#2ecc71"},
      {201, "201ms", "#ff9f1a"},       {1000, "1000ms", "#ff9f1a"}, {1001, "1001ms", "#ff4d4f"},
  };
  for (const Case& c : cases) {
    const LatencyDisplay shown = latency_display(c.latency);
    EXPECT_EQ(shown.text, c.text);
    EXPECT_EQ(shown.color, c.color) << c.text;
  }
}

TEST_F(NodeCardTest, ANewCardShowsPlaceholders) {
  EXPECT_EQ(card->objectName(), "nodeCard");
  EXPECT_EQ(card->fingerprint, "fp-1");
  EXPECT_EQ(card->flag_text(), "🌐");
  EXPECT_EQ(card->address_text(), "-");
  // The placeholder's green belongs to the card: latency_display would give red for -1.
  EXPECT_EQ(card->latency_shown(), (LatencyDisplay{"-1", "#16a34a"}));
  EXPECT_EQ(card->selected(), std::nullopt);
  EXPECT_EQ(rendered(card).pixelColor(123, 40).name(), "#eef2f7") << "no card look before set_data";
  EXPECT_EQ(card->minimumHeight(), 108);
  EXPECT_EQ(card->cursor().shape(), Qt::PointingHandCursor);
  // Manual editing is off until set_data allows it, so the closing callback has nothing to act on
  // here.
  EXPECT_EQ(with_menus([&] { click_at(card, Qt::RightButton); }, [](QMenu* menu) { menu->close(); }), 0);
}

TEST_F(NodeCardTest, SetDataShowsFlagAddressAndColouredLatency) {
  // The lower-case code must give the same flag as JP, and 1500 lies above the 1000 limit, hence
  // red.
  card->set_data("jp", "104.16.1.1", 1500, false, false);
  EXPECT_EQ(card->flag_text(), "🇯🇵");
  EXPECT_EQ(card->address_text(), "104.16.1.1");
  EXPECT_EQ(card->current_address, "104.16.1.1");
  EXPECT_EQ(card->latency_shown(), (LatencyDisplay{"1500ms", "#ff4d4f"}));
  // Codes of zero, three and one characters: whatever is not two letters long falls back to the
  // globe.
  for (const char* code : {"", "USA", "j"}) {
    card->set_data(code, "a", std::nullopt, false, false);
    EXPECT_EQ(card->flag_text(), "🌐") << code;
    EXPECT_EQ(card->latency_shown().text, "--");
  }
}

TEST_F(NodeCardTest, RepaintsOnlyWhenWhatItShowsChanges) {
  struct Case {
    const char* change;
    const char* country;
    const char* address;
    std::optional<std::int64_t> latency;
    bool selected;
    bool manual;
    bool repaints;
  };
  // Each row is compared with the state the row before it left, so the order matters: 49 counts as
  // a change only because the card still held 50. Reordering or removing a row can turn the
  // expectation of the next one around.
  const Case cases[] = {
      {"nothing", "JP", "1.1.1.1", 50, false, false, false},
      {"the menu switch, which is not shown", "JP", "1.1.1.1", 50, false, true, false},
      {"the latency", "JP", "1.1.1.1", 49, false, true, true},
      {"the selection", "JP", "1.1.1.1", 49, true, true, true},
      {"the address", "JP", "1.1.1.2", 49, true, true, true},
      {"the country", "DE", "1.1.1.2", 49, true, true, true},
  };
  card->set_data("JP", "1.1.1.1", 50, false, false);
  // Lets the paints caused by showing the card and by its first data pass before the counter
  // starts watching.
  spin_for(std::chrono::milliseconds(30));
  PaintCounter counter;
  counter.watch(card);
  for (const Case& c : cases) {
    counter.reset();
    card->set_data(c.country, c.address, c.latency, c.selected, c.manual);
    spin_for(std::chrono::milliseconds(30));
    EXPECT_EQ(counter.paints(card) > 0, c.repaints) << c.change;
    // Checked in every row, because the second one changes nothing visible: skipping the repaint
    // must not also skip storing the menu switch.
    EXPECT_EQ(card->manual_edit_enabled, c.manual) << c.change;
  }
}

TEST_F(NodeCardTest, SelectedAndPlainLooks) {
  // A spot of bare card background at half the width, away from the border, the flag and the
  // texts.
  const QPoint inside(123, 40);
  card->set_data("JP", "1.1.1.1", 50, true, false);
  QColor selected = rendered(card).pixelColor(inside);
  // The background is a gradient, so the test asks for a clear lead of blue over red instead of
  // one exact colour.
  EXPECT_GT(selected.blue(), selected.red() + 20) << "the blue gradient: " << selected.name().toStdString();
  EXPECT_EQ(rendered(card).pixelColor(123, 1).name(), "#5a96ff") << "the 2.5px border";

  card->set_data("JP", "1.1.1.1", 50, false, false);
  EXPECT_EQ(rendered(card).pixelColor(inside).name(), "#ffffff");
  EXPECT_EQ(rendered(card).pixelColor(123, 0).name(), "#d7dee8");
  EXPECT_EQ(rendered(card).pixelColor(1, 1).name(), "#eef2f7") << "the 26px corner shows the parent";
}

// The columns of ink in a band of the card's picture: [first, last] x. Ink is darker than the
// border, so that red text counts and the frame does not.
std::pair<int, int> ink_between(const QImage& picture, int top, int bottom) {
  // Starts with an inverted range, so a band without ink answers {width, -1}, with first greater
  // than last. Both top and bottom are included. The plain border #d7dee8 has a lightness of about
  // 223 and is passed over, but the selected border #5a96ff has about 172 and would count as ink.
  int first = picture.width(), last = -1;
  for (int y = top; y <= bottom; ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.pixelColor(x, y).lightness() < 200) {
        first = std::min(first, x);
        last = std::max(last, x);
      }
    }
  }
  return {first, last};
}

// A failed ASSERT leaves the test at once; the destructor still runs then and keeps the tests that
// follow from being mirrored. It sets left to right, not whatever direction was in force before.
struct RightToLeftApplication {
  RightToLeftApplication() { QApplication::setLayoutDirection(Qt::RightToLeft); }
  ~RightToLeftApplication() { QApplication::setLayoutDirection(Qt::LeftToRight); }
};

// How much ink each column of a band holds, from its first inked column to its last.
std::vector<int> ink_profile(const QImage& picture, int top, int bottom) {
  const auto [first, last] = ink_between(picture, top, bottom);
  std::vector<int> profile;
  // Empty columns between glyphs stay in the profile as zeros, so an index is the distance from
  // the first ink. Without any ink the loop does not run and the profile is empty.
  for (int x = first; x <= last; ++x) {
    int ink = 0;
    for (int y = top; y <= bottom; ++y) ink += picture.pixelColor(x, y).lightness() < 200 ? 1 : 0;
    profile.push_back(ink);
  }
  return profile;
}

TEST_F(NodeCardTest, RightToLeftTheFlagIsAtTheRightAndTheTextAtTheLeft) {
  card->setGeometry(20, 20, 246, 160);  // tall: the address's band lies clear above the flag's
  card->set_data("JP", "WWW", 50, false, false);
  const auto [ltr_first, ltr_last] = ink_between(rendered(card), 30, 56);
  EXPECT_GT(ltr_first, 140);
  EXPECT_GE(ltr_last, 220) << "flush right";

  // As for Persian: the whole application turns right to left, its painters' text included.
  const RightToLeftApplication right_to_left;
  const auto [rtl_first, rtl_last] = ink_between(rendered(card), 30, 56);
  EXPECT_LE(rtl_first, 26) << "flush left";
  EXPECT_LT(rtl_last, 106);

  // A failed measurement still reads "-1", not "1-": the stem of the 1 comes after the minus.
  card->set_data("JP", "WWW", -1, false, false);
  const std::vector<int> ink = ink_profile(rendered(card), 100, 140);
  ASSERT_FALSE(ink.empty());
  // The column with the most ink is the upright stem of the 1, since a minus adds only its thin
  // stroke to each column. In -1 the stem falls in the right half of the profile, in a reversed 1-
  // it would fall in the left.
  const auto stem = std::max_element(ink.begin(), ink.end());
  EXPECT_GT(stem - ink.begin(), static_cast<std::ptrdiff_t>(ink.size() / 2));
}

// The longest IPv4 address shows whole at the card's 18 px bold type, beside the flag and
// clear of it, selected or not and in either direction; a host name longer than the room is
// cut in its middle, keeping its start and its domain.
TEST_F(NodeCardTest, AWholeIpv4AddressFitsBesideTheFlag) {
  const QString longest = "123.231.213.132";
  for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
    // Turns only this card, unlike the test above, which turns the whole application.
    card->setLayoutDirection(direction);
    for (bool selected : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "direction " << direction << ", selected " << selected);
      card->set_data("US", longest, 87, selected, false);
      // address_shown gives the text after shortening, so equality means that nothing was cut.
      EXPECT_EQ(card->address_shown(), longest);
      // Inside the selected look's blue border.
      const int border = 6;
      // The selected border is dark enough to count as ink and would make every band reach from
      // edge to edge, so 6 px are cut from both sides before measuring.
      const QImage picture = rendered(card).copy(border, 0, 246 - 2 * border, 108);
      auto [address_first, address_last] = ink_between(picture, 20, 38);
      auto [flag_first, flag_last] = ink_between(picture, 48, 60);
      // Moves the columns back into the card's coordinates: column 12 of the cropped picture is
      // column 18 of the card.
      for (int* x : {&address_first, &address_last, &flag_first, &flag_last}) *x += border;
      if (direction == Qt::LeftToRight) {
        EXPECT_GT(address_first, flag_last) << "the address starts beside the flag";
        EXPECT_LE(address_last, 246 - 18);
      } else {
        EXPECT_LT(address_last, flag_first);
        EXPECT_GE(address_first, 18 - 1);
      }
    }
  }
  card->setLayoutDirection(Qt::LeftToRight);
  card->set_data("JP", "edge-01.tokyo.example.net", 87, false, false);
  const QString shown = card->address_shown();
  // U+2026 is the ellipsis that replaces the middle of the name.
  EXPECT_TRUE(shown.startsWith("edge") && shown.contains(QChar(0x2026)) && shown.endsWith(".net")) << shown.toStdString();
}

// A painted card still tells assistive tools what it stands for: its address as its name, its
// describer's words as its description, and whether it is the selected one.
TEST_F(NodeCardTest, AssistiveToolsReadTheAddressTheDescriptionAndTheSelection) {
  QStringList asked;
  card->describe = [&](const QString& fingerprint) {
    asked << fingerprint;
    return QStringLiteral("Japan, latency 87ms");
  };
  card->set_data("JP", "104.16.1.1", 87, false, false);
  QAccessibleInterface* tool = QAccessible::queryAccessibleInterface(card);
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->role(), QAccessible::ListItem);
  EXPECT_EQ(tool->text(QAccessible::Name), "104.16.1.1");
  EXPECT_EQ(tool->text(QAccessible::Description), "Japan, latency 87ms");
  // One entry, although set_data ran and the role and the name were read too: only the request for
  // the description calls describe.
  EXPECT_EQ(asked, QStringList{"fp-1"}) << "described when asked, by fingerprint";
  EXPECT_TRUE(tool->state().selectable);
  EXPECT_FALSE(tool->state().selected);

  card->set_data("JP", "104.16.1.2", 87, true, false);
  // The interface obtained before the second set_data is used again, so it has to read the card's
  // present state and not a copy made when it was created.
  EXPECT_EQ(tool->text(QAccessible::Name), "104.16.1.2");
  EXPECT_TRUE(tool->state().selected);
}

TEST_F(NodeCardTest, ALeftPressAnywhereEmitsClickedAfterThePress) {
  card->set_data("JP", "1.1.1.1", 50, false, false);
  QSignalSpy clicked(card, &NodeCard::clicked);
  send_left_press(card);
  EXPECT_EQ(clicked.count(), 0) << "deferred to the next turn of the loop";
  QCoreApplication::processEvents();
  ASSERT_EQ(clicked.count(), 1);
  EXPECT_EQ(clicked[0][0].toString(), "fp-1");
  // Three more presses on top of the first make the four expected below.
  for (QPoint where : {QPoint(46, 54), QPoint(200, 33), QPoint(220, 75)}) press_at(card, Qt::LeftButton, where);
  spin_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clicked.count(), 4) << "a press on the flag, the address or the latency is a press on the card";
  press_at(card, Qt::MiddleButton);
  spin_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clicked.count(), 4);
}

TEST_F(NodeCardTest, ACardDestroyedBeforeTheDeferredClickSendsNothing) {
  int clicks = 0;
  QObject::connect(card, &NodeCard::clicked, &host, [&] { ++clicks; });
  send_left_press(card);
  // The press has been handled but its signal is still pending. The deferred call has to end with
  // the card, otherwise it would run on a destroyed object.
  delete card;
  spin_for(std::chrono::milliseconds(10));
  EXPECT_EQ(clicks, 0);
}

TEST_F(NodeCardTest, TheEditMenuOpensOncePerRightPressWhileEditingIsAllowed) {
  QSignalSpy edit(card, &NodeCard::edit_requested);
  QSignalSpy clicked(card, &NodeCard::clicked);
  card->set_data("JP", "1.1.1.1", 50, false, false);
  EXPECT_EQ(with_menus([&] { click_at(card, Qt::RightButton); }, [](QMenu* menu) { menu->close(); }), 0);

  card->set_data("JP", "9.9.9.9", 50, false, true);
  QStringList entries;
  const int shown = with_menus([&] { click_at(card, Qt::RightButton, QPoint(200, 33)); },
                               [&](QMenu* menu) {
                                 for (QAction* action : menu->actions()) entries << action->text();
                                 menu->close();
                               });
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(entries, QStringList{"Edit address"});
  EXPECT_EQ(edit.count(), 0) << "dismissed";

  // Triggering the entry also closes the menu, so this callback meets the rule that each menu is
  // found by one poll only.
  EXPECT_EQ(with_menus([&] { click_at(card, Qt::RightButton); }, [](QMenu* menu) {
                         QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(0)).center());
                       }), 1);
  ASSERT_EQ(edit.count(), 1);
  EXPECT_EQ(edit[0][0].toString(), "fp-1");
  EXPECT_EQ(edit[0][1].toString(), "9.9.9.9");
  EXPECT_EQ(clicked.count(), 0);

  card->set_data("JP", "9.9.9.9", 50, false, false);
  EXPECT_EQ(with_menus([&] { click_at(card, Qt::RightButton); }, [](QMenu* menu) { menu->close(); }), 0);
  EXPECT_EQ(edit.count(), 1);
}

TEST_F(NodeCardTest, ACardRebuiltAwayWhileItsMenuIsOpenTakesTheMenuAlong) {
  card->set_data("JP", "9.9.9.9", 50, false, true);
  QPointer<NodeCard> watched = card;
  QPointer<QMenu> open_menu;
  with_menus([&] { click_at(card, Qt::RightButton); }, [&](QMenu* menu) {
    open_menu = menu;
    // Runs from the polling timer while the menu is open, so the card's handling of the right
    // press may still be on the stack. After the menu ends, that code must not touch the card
    // without checking that it still exists.
    delete watched.data();
  });
  EXPECT_TRUE(watched.isNull());
  EXPECT_TRUE(open_menu.isNull());
}

}  // namespace
