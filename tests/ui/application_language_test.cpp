// The interface language beyond the catalogues: the layout direction of the whole application,
// Qt's own texts, and the node cards' menu; the Persian window and settings still fit.

#include "quorvane/ui/application_language.h"
#include "quorvane/ui/main_window.h"
#include "quorvane/ui/settings_dialog.h"
#include "quorvane/util/qt_text.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QMenu>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

// One character within the range, both ends included, is enough, so a text that mixes scripts also
// passes. The callers use the Arabic block, 0600 to 06FF, and the CJK ideographs, 4E00 to 9FFF.
bool has_script(const QString& text, char16_t first, char16_t last) {
  return std::any_of(text.begin(), text.end(), [&](QChar c) { return c.unicode() >= first && c.unicode() <= last; });
}

// Builds a new box on every call, so the text comes from the translation installed at that moment
// and not from one an older button kept.
QString standard_button_text(QDialogButtonBox::StandardButton which) {
  QDialogButtonBox box(which);
  return box.button(which)->text();
}

TEST(ApplicationLanguageTest, TheDirectionAndQtsOwnTextsFollowTheLanguage) {
  ControllerHarness h;
  {
    // The inner scope ends the object's life before the last two checks, which look at what its
    // destruction leaves behind.
    ApplicationLanguage language;
    language.follow(h.controller.get());
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(standard_button_text(QDialogButtonBox::Ok), "OK");

    h->set_language("fa");
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::RightToLeft);
    EXPECT_TRUE(has_script(standard_button_text(QDialogButtonBox::Ok), 0x0600, 0x06FF));
    EXPECT_TRUE(has_script(standard_button_text(QDialogButtonBox::Cancel), 0x0600, 0x06FF));

    h->set_language("zh-CN");
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_TRUE(has_script(standard_button_text(QDialogButtonBox::Cancel), 0x4E00, 0x9FFF));

    h->set_language("en");
    EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight);
    EXPECT_EQ(standard_button_text(QDialogButtonBox::Cancel), "Cancel");
    // Leaves Persian active at the end of the scope, so that the destructor has a direction and a
    // translation to undo.
    h->set_language("fa");
  }
  EXPECT_EQ(QGuiApplication::layoutDirection(), Qt::LeftToRight) << "put back when it goes";
  EXPECT_EQ(standard_button_text(QDialogButtonBox::Ok), "OK");
}

// Every visible child of `parent` lies inside it.
void expect_children_inside(QWidget* parent) {
  for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // Hidden children may never have been laid out, and a child that is a window has its position
    // in screen coordinates, so neither can be compared with the parent's rectangle.
    if (!child->isVisible() || child->isWindow()) continue;
    EXPECT_TRUE(parent->rect().contains(child->geometry()))
        << child->metaObject()->className() << " " << child->objectName().toStdString();
  }
}

TEST(PersianWindowTest, MirrorsAndStillFits) {
  ControllerHarness h;
  h.set_nodes({test_node(1, "203.0.113.10", "JP"), test_node(2, "203.0.113.11", "DE")});
  h->state.allow_manual_address_edit = true;
  ApplicationLanguage language;
  language.follow(h.controller.get());
  // Persian is set before the window is built, so this covers a window that starts mirrored; the
  // menu test below switches the language of an open one.
  h->set_language("fa");
  MainWindow window(h.controller.get());
  window.show();
  // Lets the pending layout and resize events run; the positions read below would otherwise be
  // provisional.
  spin_for(50ms);

  auto* left_panel = window.findChild<QFrame*>("leftPanel");
  auto* right_panel = window.findChild<QWidget*>("rightPanel");
  EXPECT_GT(left_panel->x(), right_panel->x()) << "the panel with the power button stands on the right";
  expect_children_inside(left_panel);
  EXPECT_TRUE(window.centralWidget()->rect().contains(left_panel->geometry()));
  // The names left_button and right_button keep their left-to-right sense: in a mirrored window
  // left_button stands on the right, and the thumb has to follow it there.
  for (SegmentedToggle* toggle : {window.route_toggle, window.proxy_toggle}) {
    EXPECT_EQ(toggle->thumb->geometry(), toggle->left_button->geometry()) << "the thumb under the selected value";
    EXPECT_GT(toggle->left_button->x(), toggle->right_button->x());
  }

  window._open_settings();
  SettingsDialog* settings = window.settings_dialog;
  EXPECT_GT(settings->menu_list->x(), settings->stack->x()) << "the menu on the right";
  for (int page = 0; page < 2; ++page) {
    settings->menu_list->setCurrentRow(page);
    // A page is laid out once it becomes the current one, so its children are measured after the
    // loop has run.
    spin_for(20ms);
    QWidget* shown = settings->stack->currentWidget();
    expect_children_inside(shown);
    for (QCheckBox* box : shown->findChildren<QCheckBox*>()) {
      // A box narrower than its size hint would cut off its label even if it lay wholly inside the
      // page.
      EXPECT_GE(box->width(), box->sizeHint().width()) << box->text().toStdString();
    }
  }
}

TEST(NodeCardMenuTest, TheEditEntrySpeaksTheInterfaceLanguage) {
  ControllerHarness h;
  h.set_nodes({test_node(1, "203.0.113.10")});
  h->state.allow_manual_address_edit = true;
  MainWindow window(h.controller.get());
  window.show();
  NodeCard* card = window.node_cards.at("fp-1");
  // Opens the card's menu with a right click, collects the texts of its entries and closes it. If
  // no menu appears the list stays empty and the comparison fails.
  auto entries = [&] {
    QStringList texts;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
      if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
        for (QAction* action : menu->actions()) texts << action->text();
        menu->close();
      }
    });
    // The poll must be running before the click, so that it can find and close the menu even if
    // the menu holds up the click in an event loop of its own.
    poll.start(5);
    click_at(card, Qt::RightButton);
    // Also covers a menu that opens without blocking: 80 ms leaves room for many ticks of the 5 ms
    // poll.
    spin_for(80ms);
    return texts;
  };
  EXPECT_EQ(entries(), QStringList{"Edit address"});
  h->set_language("zh-CN");
  EXPECT_EQ(entries(), QStringList{util::qstr(h->text("node_card.edit_address"))});
  // The check above compares with the catalogue and would pass even if both sides fell back to the
  // same wrong text; the literal rules that out.
  EXPECT_EQ(entries(), QStringList{QString::fromUtf8("编辑地址")});
  h->set_language("fa");
  EXPECT_EQ(entries(), QStringList{QString::fromUtf8("ویرایش نشانی")});
}

}  // namespace
