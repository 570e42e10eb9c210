/*
 * Drives the language button and its popup with simulated mouse and keyboard input against a real
 * AppController, whose state lives in a temporary folder. A click on the button opens the popup, a
 * row chosen there sets the controller's language, and the tests then compare the controller, its
 * language_changed signal, the button's label and the popup's visibility. The popup and its rows
 * exist only after the first opening, so tests open it before they look up a row.
 */
#include "quorvane/async/unhandled.h"
#include "quorvane/controller.h"
#include "quorvane/ui/widgets/language_selector.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/widget_input.h"

#include <QEnterEvent>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The order of the members matters: they are destroyed from the last to the first, so the host
// takes the selector with it while the controller is still alive, and the temporary folder goes
// last.
class LanguageSelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths = build_paths(QUORVANE_BINARY_DIR, fs::path(temp.path().toStdString()) / "runtime");
    controller = std::make_unique<AppController>(paths);
    host.resize(320, 120);
    // The host owns the selector as its parent; the fixture keeps a plain pointer and must not
    // delete it.
    selector = new LanguageSelector(controller.get(), &host);
    selector->move(40, 20);
    host.show();
  }

  // Expects a closed popup, since the same click closes an open one. A failed ASSERT here leaves
  // just this helper; the test that called it carries on.
  void open() {
    click_at(selector);
    ASSERT_NE(selector->popup(), nullptr);
    ASSERT_TRUE(selector->popup()->isVisible());
  }
  // Returns null for a code without a row, and for every code before the first opening.
  LanguageMenuItem* row(const QString& code) const {
    for (LanguageMenuItem* item : selector->items()) {
      if (item->language == code) return item;
    }
    return nullptr;
  }
  QStringList checked_rows() const {
    QStringList codes;
    for (LanguageMenuItem* item : selector->items()) {
      // isVisibleTo asks whether the mark would show if its row did, so the answer does not depend
      // on the popup being open.
      if (item->check_label->isVisibleTo(item)) codes << item->language;
    }
    return codes;
  }

  QTemporaryDir temp;
  AppPaths paths;
  std::unique_ptr<AppController> controller;
  QWidget host;
  LanguageSelector* selector;
};

TEST(LanguageLabelTest, NativeNamesByExactCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"en", "English"}, {"zh-CN", "简体中文"}, {"fa", "فارسی"}, {"de", "English"}, {"", "English"}, {"EN", "English"}, {"zh-cn", "English"},
  };
  // Codes match exactly, case included, and one that is not known, such as "de" or "zh-cn", gets
  // the English name.
  for (auto [code, label] : cases) EXPECT_EQ(LanguageSelector::_label_for_language(code), QString::fromUtf8(label)) << code;
}

TEST_F(LanguageSelectorTest, ShowsTheCurrentLanguageBeforeAnyOpening) {
  EXPECT_EQ(selector->objectName(), "languageSelector");
  EXPECT_EQ(selector->size(), QSize(224, 38));
  EXPECT_EQ(selector->text(), "");
  EXPECT_EQ(selector->current_label->text(), "English");
  EXPECT_EQ(selector->popup(), nullptr);
  controller->set_language("zh-CN");
  // The test refreshes the label itself and does not rely on the language signal for it.
  selector->refresh();
  EXPECT_EQ(selector->current_label->text(), "简体中文");
  EXPECT_EQ(selector->popup(), nullptr) << "refresh builds no popup";
}

TEST_F(LanguageSelectorTest, OpensBelowTheButtonWithTheCurrentRowChecked) {
  controller->set_language("fa");
  open();
  ASSERT_EQ(selector->items().size(), 3u);
  EXPECT_EQ(selector->items()[0]->language, "en");
  EXPECT_EQ(selector->items()[2]->name_label->text(), "فارسی");
  EXPECT_EQ(checked_rows(), QStringList{"fa"});
  EXPECT_TRUE(row("fa")->styleSheet().contains("font-weight: 700"));
  EXPECT_TRUE(row("en")->styleSheet().contains("font-weight: 500"));
  // The popup starts 14 px to the left of the button and 4 px below its 38 px height. The position
  // is in screen coordinates because a popup is a window of its own.
  EXPECT_EQ(selector->popup()->pos(), selector->mapToGlobal(QPoint(-14, 38 + 4)));
  auto* panel = selector->popup()->findChild<QFrame*>("languagePopupPanel");
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(panel->width(), 224 + 8);

  const QImage image = selector->popup()->grab().toImage();
  const QPoint in_panel = panel->geometry().topLeft() + QPoint(panel->width() / 2, 3);
  EXPECT_EQ(image.pixelColor(in_panel).name(), "#ffffff") << "the white panel";
}

TEST_F(LanguageSelectorTest, TheButtonTogglesTheSamePopup) {
  open();
  // Keeps the row pointers from the first opening; finding the same ones later shows that the rows
  // were not rebuilt.
  const std::vector<LanguageMenuItem*> rows = selector->items();
  click_at(selector->current_label);
  EXPECT_FALSE(selector->popup()->isVisible()) << "a press on the name is a press on the button";
  // Moves the host while the popup is closed, so a position remembered from the first opening
  // would be 30 px and 50 px off.
  host.move(host.pos() + QPoint(30, 50));
  click_at(selector->arrow_label);
  EXPECT_TRUE(selector->popup()->isVisible());
  EXPECT_EQ(selector->items(), rows) << "built once, reused";
  EXPECT_EQ(selector->popup()->pos(), selector->mapToGlobal(QPoint(-14, 42))) << "placed from the button's new place";
  selector->hide_popup();
  EXPECT_FALSE(selector->popup()->isVisible());
}

TEST_F(LanguageSelectorTest, ChoosingARowSetsTheLanguageAndCloses) {
  QSignalSpy changed(controller.get(), &AppController::language_changed);
  open();
  // The click lands on the name inside the row, and the next choice on the check mark: the
  // children must not swallow a press meant for the row.
  click_at(row("zh-CN")->name_label);
  EXPECT_EQ(controller->current_language(), "zh-CN");
  EXPECT_EQ(controller->state.language, "zh-CN");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(selector->current_label->text(), "简体中文");
  EXPECT_FALSE(selector->popup()->isVisible());

  open();
  EXPECT_EQ(checked_rows(), QStringList{"zh-CN"});
  click_at(row("zh-CN")->check_label);
  // Choosing the current language is not filtered out: the signal is sent a second time and the
  // popup closes as usual.
  EXPECT_EQ(changed.count(), 2) << "the current language is set again";
  EXPECT_FALSE(selector->popup()->isVisible());

  open();
  // Only the left button chooses. After a right and a middle click the count is still 2 and the
  // popup stays open.
  click_at(row("fa"), Qt::RightButton);
  click_at(row("fa"), Qt::MiddleButton);
  EXPECT_EQ(changed.count(), 2);
  EXPECT_EQ(controller->current_language(), "zh-CN");
  EXPECT_TRUE(selector->popup()->isVisible());
}

TEST_F(LanguageSelectorTest, AnUnknownCurrentCodeChecksNoRow) {
  // Writes the code directly, without set_language, to get a value that matches no row. The label
  // falls back to English, yet the "en" row must not be checked.
  controller->i18n.language = "EN";  // codes compare exactly
  open();
  EXPECT_EQ(selector->current_label->text(), "English");
  EXPECT_TRUE(checked_rows().isEmpty());
}

TEST_F(LanguageSelectorTest, HoverLightsTheRow) {
  open();
  LanguageMenuItem* item = row("en");
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  // The event goes straight to the row, so the result does not depend on where the real pointer
  // is.
  QCoreApplication::sendEvent(item, &enter);
  EXPECT_TRUE(item->hovered());
  EXPECT_TRUE(item->styleSheet().startsWith("QFrame#languageMenuItem { background: #f3f4f6;"));
  QEvent leave(QEvent::Leave);
  QCoreApplication::sendEvent(item, &leave);
  EXPECT_FALSE(item->hovered());
  EXPECT_TRUE(item->styleSheet().startsWith("QFrame#languageMenuItem { background: transparent;"));
  EXPECT_EQ(item->check_label->styleSheet(),
            "background: transparent; border: none; color: #111827; font-size: 15px; font-weight: 800;");
}

// The keyboard works the popup as it does a menu: it starts on the current language, Up and
// Down move (round the ends), Enter or Space chooses, Escape closes without choosing.
TEST_F(LanguageSelectorTest, ArrowsAndEnterChooseARow) {
  QSignalSpy changed(controller.get(), &AppController::language_changed);
  // Lists the lit rows and checks that each also has the highlight colour, so the flag and the
  // look cannot drift apart. A list with one entry proves as well that the row lit before has gone
  // dark.
  auto lit = [&] {
    QStringList codes;
    for (LanguageMenuItem* item : selector->items()) {
      if (item->hovered()) {
        codes << item->language;
        EXPECT_TRUE(item->styleSheet().contains("background: #f3f4f6")) << item->language.toStdString();
      }
    }
    return codes;
  };
  controller->set_language("zh-CN");
  // The call above has already sent the signal once; clearing leaves the count to the choice made
  // in the popup.
  changed.clear();
  selector->setFocus();
  QTest::keyClick(selector, Qt::Key_Space);  // the focused button opens it
  ASSERT_TRUE(selector->popup() && selector->popup()->isVisible());
  EXPECT_EQ(lit(), QStringList{"zh-CN"});
  // The rows stand in the order en, zh-CN, fa. Down from zh-CN reaches fa and then wraps to en; Up
  // from en wraps to fa and then returns to zh-CN.
  QTest::keyClick(selector->popup(), Qt::Key_Down);
  EXPECT_EQ(lit(), QStringList{"fa"});
  QTest::keyClick(selector->popup(), Qt::Key_Down);
  EXPECT_EQ(lit(), QStringList{"en"}) << "round the end";
  QTest::keyClick(selector->popup(), Qt::Key_Up);
  QTest::keyClick(selector->popup(), Qt::Key_Up);
  EXPECT_EQ(lit(), QStringList{"zh-CN"});
  // From zh-CN one step up is en, so Return chooses a language other than the current one and the
  // signal count has to become 1.
  QTest::keyClick(selector->popup(), Qt::Key_Up);
  QTest::keyClick(selector->popup(), Qt::Key_Return);
  EXPECT_EQ(controller->current_language(), "en");
  EXPECT_EQ(changed.count(), 1);
  EXPECT_FALSE(selector->popup()->isVisible());

  open();
  EXPECT_EQ(lit(), QStringList{"en"});
  // Moves the highlight to zh-CN first, so that Escape has a different row it could wrongly
  // choose.
  QTest::keyClick(selector->popup(), Qt::Key_Down);
  QTest::keyClick(selector->popup(), Qt::Key_Escape);
  EXPECT_FALSE(selector->popup()->isVisible());
  EXPECT_EQ(controller->current_language(), "en");

  open();
  QEvent enter(QEvent::Enter);
  // The highlight stood on en, where the popup opened; entering another row with the mouse moves
  // it there, and the keyboard goes on from that row.
  QCoreApplication::sendEvent(row("fa"), &enter);
  EXPECT_EQ(lit(), QStringList{"fa"}) << "the mouse takes over";
  // Key_Enter is the key of the number pad and Key_Return, used above, the main one; both must
  // choose.
  QTest::keyClick(selector->popup(), Qt::Key_Enter);
  EXPECT_EQ(controller->current_language(), "fa");
  EXPECT_EQ(row("fa")->accessibleName(), "فارسی");
  EXPECT_EQ(selector->accessibleName(), "فارسی");
}

// A state that cannot be saved (a full disk, a read-only folder) is the store's to log: the
// language changes all the same.
TEST_F(LanguageSelectorTest, AFailureToSaveIsLoggedAndTheLanguageStillChanges) {
  std::vector<std::string> reported;
  // Collects exceptions that nobody handled; a failed save must not turn up here.
  async::set_unhandled_hook([&](std::exception_ptr) { reported.push_back("unhandled"); });
  LogCapture log;
  // Puts a folder where the state file belongs, so writing the file fails whatever rights the test
  // runs with.
  fs::create_directories(paths.state_file);  // state.json cannot be replaced
  open();
  click_at(row("fa"));
  // The hook refers to a local vector and therefore has to be removed before the test returns.
  async::set_unhandled_hook({});
  EXPECT_TRUE(reported.empty());
  // The write happens apart from the click, so the warning is sure to be in the log only after
  // this flush.
  controller->state_store.flush();  // the save is the store's writer's
  EXPECT_EQ(log.messages("quorvane.services.state_store", "WARNING").size(), 1u);
  EXPECT_EQ(selector->current_label->text(), "فارسی");
  EXPECT_FALSE(selector->popup()->isVisible());
}

}  // namespace
