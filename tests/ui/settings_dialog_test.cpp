// The settings dialog on a real controller: its pages and texts, the switches, and the
// preferred-address search panel over the speed-test tool's stand-in.

#include "quorvane/ui/settings_dialog.h"

#include "quorvane/build_settings.h"
#include "quorvane/controller.h"
#include "quorvane/ui/widgets/language_selector.h"
#include "quorvane/util/qt_text.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/scoped_env.h"
#include "support/service_standin.h"

#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <set>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const std::string RESULT_CSV =
    "IP 地址,已发送,已接收,丢包率,平均延迟,下载速度 (MB/s),地区码\n"
    "104.16.1.1,4,4,0.00,150.25,12.5,HKG\n";

// Looks the text up in the controller's language at the moment of the call, so expectations follow
// a change of language made earlier in the same test.
QString qtext(const ControllerHarness& h, const char* key) { return util::qstr(h->text(key)); }

// Answers the message boxes that the dialog runs in their own event loop: each box is recorded,
// `inspect` sees the world while it is open, and `answer` closes it.
class BoxAnswerer {
 public:
  // Holds copies, because the boxes are usually gone by the time a test looks at what was seen.
  struct Seen {
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QStringList buttons;
  };
  using Answer = std::function<void(QMessageBox*)>;

  // The owner is only borrowed and has to outlive this object. Polling by timer is what makes an
  // answer possible at all: the box's loop blocks the code that opened it but still delivers timer
  // events.
  BoxAnswerer(QWidget* owner, Answer answer, std::function<void()> inspect = {})
      : owner_(owner), answer_(std::move(answer)), inspect_(std::move(inspect)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(5);
  }

  // Presses the button with this text.
  static Answer press(const QString& text) {
    // The text is captured by value, since the answer is called long after press has returned.
    return [text](QMessageBox* box) {
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == text) return button->click();
      }
      ADD_FAILURE() << "no button " << text.toStdString();
      // Closing the box after the failure ends its event loop, so a wrong button text fails the
      // test instead of hanging it.
      box->close();
    };
  }

  std::vector<Seen> seen;

 private:
  void poll() {
    for (QMessageBox* box : owner_->findChildren<QMessageBox*>()) {
      // A box can outlast its answer by a poll or more before it is hidden or deleted, and it must
      // not be recorded again.
      if (!box->isVisible() || answered_.count(box)) continue;
      // Marked before inspect_ and answer_ run, so that a poll nested inside either of them cannot
      // answer the same box a second time.
      answered_.insert(box);
      QStringList buttons;
      for (QAbstractButton* button : box->buttons()) buttons << button->text();
      // Read before the answer, which may close and dispose of the box.
      seen.push_back({box->icon(), box->windowTitle(), box->text(), buttons});
      if (inspect_) inspect_();
      answer_(box);
    }
  }

  QWidget* owner_;
  Answer answer_;
  std::function<void()> inspect_;
  std::set<QMessageBox*> answered_;
  QTimer timer_;
};

// h is declared before dialog and so destroyed after it, which keeps the controller alive for as
// long as the dialog uses it. The language is set before the dialog is built, so its first texts
// are English.
class SettingsDialogTest : public ::testing::Test {
 protected:
  SettingsDialogTest() {
    h->set_language("en");
    dialog = std::make_unique<SettingsDialog>(h.controller.get());
  }

  void show_advanced_page() {
    // The dialog has to be shown and on this page, because the panel's code and the tests both ask
    // isVisible, which is false for a widget with a hidden ancestor.
    dialog->show();
    dialog->menu_list->setCurrentRow(1);
  }
  std::vector<QString> menu_texts() const {
    std::vector<QString> texts;
    for (int row = 0; row < dialog->menu_list->count(); ++row) texts.push_back(dialog->menu_list->item(row)->text());
    return texts;
  }

  ControllerHarness h;
  std::unique_ptr<SettingsDialog> dialog;
};

TEST_F(SettingsDialogTest, AFixedNonModalDialogWithFourPages) {
  EXPECT_EQ(dialog->minimumSize(), QSize(760, 420));
  EXPECT_EQ(dialog->maximumSize(), QSize(760, 420));
  EXPECT_FALSE(dialog->isModal());
  EXPECT_FALSE(dialog->windowFlags().testFlag(Qt::WindowMaximizeButtonHint));
  EXPECT_EQ(dialog->windowTitle(), qtext(h, "app.settings"));
  EXPECT_EQ(menu_texts(), (std::vector<QString>{"General", "Advanced", "About", "Tips"}));
  EXPECT_EQ(dialog->stack->count(), 4);
  EXPECT_EQ(dialog->stack->currentWidget(), dialog->general_page);
  dialog->menu_list->setCurrentRow(3);
  EXPECT_EQ(dialog->stack->currentWidget(), dialog->tips_page);
  EXPECT_EQ(dialog->menu_list->width(), 180);
  // Both buttons carry the same object name, so one style rule covers the two, but a lookup by
  // name cannot tell them apart.
  EXPECT_EQ(dialog->local_preferred_button->objectName(), "localPreferredButton");
  EXPECT_EQ(dialog->cancel_local_preferred_button->objectName(), "localPreferredButton");
  EXPECT_EQ(dialog->local_preferred_button->size(), QSize(76, 26));
  EXPECT_EQ(dialog->cancel_local_preferred_button->size(), QSize(58, 26));
  EXPECT_EQ(dialog->auto_latency_checkbox->text(), qtext(h, "settings.auto_latency"));
  EXPECT_EQ(dialog->cancel_local_preferred_button->text(), qtext(h, "dialog.local_preferred.cancel"));

  QWidget window;
  window.setWindowIcon(QIcon(QPixmap(16, 16)));
  SettingsDialog child(h.controller.get(), &window);
  // Equal cache keys mean the child shows the very icon of its parent window, not merely a similar
  // one. The window is declared first, so it outlives the child.
  EXPECT_EQ(child.windowIcon().cacheKey(), window.windowIcon().cacheKey());
}

TEST_F(SettingsDialogTest, ALanguageChangeRetextsEveryPageAndShowsGeneral) {
  // Starts on another page than General, so that the return to row 0 is a real move.
  dialog->menu_list->setCurrentRow(2);
  h->set_language("zh-CN");
  EXPECT_EQ(menu_texts(), (std::vector<QString>{"常规", "高级", "关于", "提示"}));
  EXPECT_EQ(dialog->menu_list->currentRow(), 0);
  EXPECT_EQ(dialog->stack->currentWidget(), dialog->general_page);
  EXPECT_EQ(dialog->language_selector->current_label->text(), "简体中文");
  EXPECT_EQ(dialog->close_to_tray_checkbox->text(), qtext(h, "settings.close_to_tray"));

  struct Case {
    const char* language;
    const char* version;
    const char* github_label;
    const char* tip_start;
  };
  const Case cases[] = {
      {"zh-CN", "版本号：1.2", "GitHub：", "有额度限制"},
      {"fa", "نسخه: 1.2", "گیت\u200cهاب:", "سقف سهمیه"},
      {"de", "Version: 1.2", "GitHub:", "There is a usage limit."},  // any other code: English
  };
  for (const Case& c : cases) {
    // Sets the language field directly and refreshes by hand, so the texts are checked without the
    // controller's own language change taking part.
    h->i18n.language = c.language;
    dialog->refresh_text();
    const QString about = dialog->about_label->text();
    EXPECT_TRUE(about.startsWith(QStringLiteral("<div style=\"font-size:16px; line-height:1.95; color:#334155;\">"
                                                "<div style=\"margin-bottom: 10px;\">") +
                                 QString::fromUtf8(c.version) + "</div>"))
        << c.language;
    const QString github = build_settings::about_github_url;
    EXPECT_TRUE(about.endsWith(QStringLiteral("<div>") + QString::fromUtf8(c.github_label) + " <a href=\"" + github +
                               "\" style=\"color:#1677ff; text-decoration: underline;\">" + github + "</a></div></div>"))
        << c.language;
    // The GitHub line comes last and has a plain div without a margin, so the four margins belong
    // to the lines above it.
    EXPECT_EQ(about.count("margin-bottom: 10px;"), 4);
    EXPECT_EQ(about.count("<a href="), 4);
    EXPECT_TRUE(dialog->tips_label->text().startsWith(
        QStringLiteral("<div style=\"font-size:16px; line-height:1.9; color:#334155;\"><div>") + QString::fromUtf8(c.tip_start)))
        << c.language;
  }
  EXPECT_TRUE(dialog->about_label->openExternalLinks());
  EXPECT_EQ(dialog->tips_label->text().count("<a "), 0);
}

// The two general switches save at once; the address switches start the controller's
// operations, whose changes come back to every box through state_changed.
TEST(SettingsSwitchesTest, EverySwitchReachesTheControllerAndIsSaved) {
  // Declared before the harness and so destroyed after it: the service is there for as long as the
  // controller may talk to it.
  ServiceStandin service{HttpTestServer::Scheme::Https};
  fill_demo_data(service);
  ControllerHarness h{false, options_for(service)};
  h->set_language("en");
  SettingsDialog dialog(h.controller.get());
  SignalLog log(*h.controller);

  dialog.auto_latency_checkbox->click();
  // Read straight after the click with no turn of the loop, so these two switches have to save
  // before click() returns. The address switches below are waited for instead.
  EXPECT_FALSE(h.saved_state().auto_test_latency_after_sync);
  dialog.close_to_tray_checkbox->click();
  EXPECT_FALSE(h.saved_state().close_to_tray_on_close);
  EXPECT_EQ(log.events(), (std::vector<std::string>{"state_changed", "state_changed"}));

  dialog.manual_edit_checkbox->click();
  ASSERT_TRUE(spin_until([&] { return h.saved_state().allow_manual_address_edit; }));
  // Manual editing and the service's addresses exclude each other: turning the first on turned the
  // second off in the saved state.
  EXPECT_FALSE(h.saved_state().sync_with_server_address);
  EXPECT_FALSE(dialog.sync_with_server_checkbox->isChecked()) << "moved by the controller's state";
  dialog.local_preferred_checkbox->click();
  ASSERT_TRUE(spin_until([&] { return h.saved_state().use_local_preferred_ip; }));
  // Asks isHidden and not isVisible, since this dialog is never shown and isVisible would be false
  // for every widget in it.
  EXPECT_FALSE(dialog.local_preferred_button->isHidden()) << "the search is offered";

  // Back to the service's addresses: the other two go off and the nodes are fetched again.
  dialog.sync_with_server_checkbox->click();
  // sync_finished comes after the fetch from the local service, hence the longer limit. The saved
  // state is read only then, when the operation has ended.
  ASSERT_TRUE(spin_until([&] { return !log.named("sync_finished").empty(); }, 30s));
  AppState saved = h.saved_state();
  EXPECT_TRUE(saved.sync_with_server_address);
  EXPECT_FALSE(saved.allow_manual_address_edit);
  EXPECT_FALSE(saved.use_local_preferred_ip);
  EXPECT_TRUE(dialog.sync_with_server_checkbox->isChecked());
  EXPECT_FALSE(dialog.manual_edit_checkbox->isChecked());
  EXPECT_FALSE(dialog.local_preferred_checkbox->isChecked());
  EXPECT_TRUE(dialog.local_preferred_button->isHidden());
  EXPECT_EQ(h->nodes.size(), 4u);

  // A click on a switch that is on turns it off by itself, without turning one of the others on in
  // its place.
  dialog.sync_with_server_checkbox->click();
  ASSERT_TRUE(spin_until([&] { return !h.saved_state().sync_with_server_address; }));
  EXPECT_FALSE(dialog.sync_with_server_checkbox->isChecked());
}

TEST_F(SettingsDialogTest, AChangeMadeElsewhereMovesTheBoxesWithoutCallingBack) {
  SignalLog log(*h.controller);
  h->state.sync_with_server_address = false;
  h->state.use_local_preferred_ip = true;
  h->state.auto_test_latency_after_sync = false;
  // The fields were changed behind the setters' backs, so this signal is all the dialog learns.
  // Moving a check box from code emits toggled just as a user's click does, so the dialog must not
  // take that for a request and call the setter.
  emit h->state_changed();
  // Gives a setter or task started by mistake the time to show itself in the log.
  spin_for(20ms);
  EXPECT_FALSE(dialog->sync_with_server_checkbox->isChecked());
  EXPECT_TRUE(dialog->local_preferred_checkbox->isChecked());
  EXPECT_FALSE(dialog->auto_latency_checkbox->isChecked());
  EXPECT_EQ(log.events(), std::vector<std::string>{"state_changed"}) << "no setter ran, no task started";
  // The file still holds the old value while the state in memory has the new one, which shows that
  // no save took place.
  EXPECT_TRUE(h.saved_state().sync_with_server_address) << "nothing saved";
}

TEST_F(SettingsDialogTest, ALongMessageWrapsInACompactBox) {
  QMessageBox* box = dialog->_create_message_box(QMessageBox::Warning, "Title",
                                                 "A message long enough to need several lines in a compact box, "
                                                 "far wider than two hundred and forty pixels on one line.");
  box->setStandardButtons(QMessageBox::Ok);
  // Opened with show() and not in its own loop, so the test goes on while the box is up and can
  // measure it after the layout has settled.
  box->show();
  spin_for(30ms);
  // The object name Qt itself gives to the label that holds a message box's text.
  auto* label = box->findChild<QLabel*>("qt_msgbox_label");
  ASSERT_NE(label, nullptr);
  EXPECT_TRUE(label->wordWrap());
  EXPECT_LE(label->width(), 240);
  EXPECT_GE(label->height(), 3 * label->fontMetrics().height()) << "wrapped, not cut";
  EXPECT_LE(box->width(), 340);
  EXPECT_EQ(box->minimumSize(), box->maximumSize()) << "fixed size";
  EXPECT_EQ(box->parent(), dialog.get());
  EXPECT_EQ(box->icon(), QMessageBox::Warning);
  // The box is the dialog's child and would otherwise stay with it until the dialog is destroyed.
  delete box;
}

// ---- the preferred-address search panel ------------------------------------------------------

TEST(LocalPreferredCompletionTest, ResultLinesInAnyCaseAndTheWrittenPhrase) {
  // Either mark is enough alone: the file name in any case, or the phrase that says the result was
  // written. "result csv" lacks the dot and does not count.
  const std::pair<const char*, bool> cases[] = {
      {"完整测速结果已写入 result.csv 文件", true},
      {"测速结果已写入", true},
      {"Saved to RESULT.CSV", true},
      {"result csv", false},
      {"开始下载测速", false},
  };
  for (auto [line, complete] : cases) EXPECT_EQ(SettingsDialog::_is_local_preferred_speed_complete(QString::fromUtf8(line)), complete) << line;
}

TEST_F(SettingsDialogTest, RelayedLinesDriveTheStagesAndTheEstimate) {
  show_advanced_page();
  QLabel* label = dialog->local_preferred_progress;
  QProgressBar* bar = dialog->local_preferred_progress_bar;
  dialog->_handle_local_preferred_progress("Loading 4000 addresses");
  EXPECT_EQ(label->text(), "Loading 4000 addresses") << "shown while no stage bar is";
  EXPECT_FALSE(bar->isVisible());

  dialog->_handle_local_preferred_progress(QString::fromUtf8("完整测速结果已写入"));
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->value(), 100);
  EXPECT_EQ(label->text(), "Loading 4000 addresses") << "completion leaves the label";
  // Empties the panel, so that the stages below do not start from a bar already at 100.
  dialog->_clear_local_preferred_status();

  // A line with both markers, which makes the order of the tests inside the handler visible: it
  // has to start the latency stage.
  dialog->_handle_local_preferred_progress(QString::fromUtf8("开始延迟测速 ... 开始下载测速"));
  EXPECT_EQ(label->text(), qtext(h, "status.local_preferred.latency_stage")) << "the latency marker is tested first";
  EXPECT_EQ(dialog->_local_preferred_stage_total, 60);
  EXPECT_TRUE(dialog->local_preferred_timer->isActive());
  // Each pair is a tick count and the value expected then: elapsed × 100 / 60, rounded down and
  // held at 98. Tick 58 gives 96.7 and so 96, tick 59 gives 98.3 and so 98, and tick 200 stays at
  // 98. Only the completion line brings 100.
  const std::pair<int, int> latency_ticks[] = {{1, 1}, {30, 50}, {58, 96}, {59, 98}, {60, 98}, {200, 98}};
  int ticks = 0;
  for (auto [until, value] : latency_ticks) {
    // Adds just the ticks missing up to the next row, 29 between the first two. The loop is not
    // turned in this test, so the running timer adds none of its own.
    for (; ticks < until; ++ticks) dialog->_tick_local_preferred_progress();
    EXPECT_EQ(bar->value(), value) << "tick " << until;
  }
  dialog->_handle_local_preferred_progress("a line of the tool");
  EXPECT_EQ(label->text(), qtext(h, "status.local_preferred.latency_stage")) << "dropped while the bar shows";

  // A new stage starts its count over; without the reset the bar would begin the download where
  // the latency stage had left it.
  dialog->_handle_local_preferred_progress(QString::fromUtf8("开始下载测速"));
  EXPECT_EQ(label->text(), qtext(h, "status.local_preferred.download_stage"));
  EXPECT_EQ(dialog->_local_preferred_stage_elapsed, 0);
  EXPECT_EQ(bar->value(), 0);
  // The second stage is spread over 480 ticks: 240 give 50, tick 4 gives 0.8 and so 0, tick 5
  // gives 1.04 and so 1. Tick 471 is the first to reach the limit of 98.
  const std::pair<int, int> download_ticks[] = {{4, 0}, {5, 1}, {240, 50}, {470, 97}, {471, 98}, {600, 98}};
  ticks = 0;
  for (auto [until, value] : download_ticks) {
    for (; ticks < until; ++ticks) dialog->_tick_local_preferred_progress();
    EXPECT_EQ(bar->value(), value) << "tick " << until;
  }

  // Hiding the dialog makes isVisible false for the bar as well, although the bar itself was not
  // hidden, so the next line is written to the label again.
  dialog->hide();
  dialog->_handle_local_preferred_progress("closed meanwhile");
  EXPECT_EQ(label->text(), "closed meanwhile") << "a hidden bar counts as not shown";
  dialog->_clear_local_preferred_status();
  EXPECT_FALSE(dialog->local_preferred_timer->isActive());
  EXPECT_EQ(label->text(), "");
  EXPECT_TRUE(bar->isHidden());
  // A tick that comes after clearing must do nothing: there is no stage left to estimate, and the
  // bar stays at 0.
  dialog->_tick_local_preferred_progress();
  EXPECT_EQ(bar->value(), 0) << "no stage, no estimate";
}

// The search panel over a controller whose speed-test tool is the stand-in.
class SearchPanelTest : public SettingsDialogTest {
 protected:
  SearchPanelTest() {
    fs::copy_file(fs::path(QUORVANE_TEST_TOOLS_DIR) / "cfst", h.paths.source_core_dir / "cfst");
    script_file = h.paths.runtime_root / "cfst-script.json";
    env.set("QUORVANE_CFST_SCRIPT", script_file.string());
    h.core.script("print sing-box started\nhang\n");
    h.set_nodes({test_node(1, "one.example", "HK")});
    h->state.use_local_preferred_ip = true;
    dialog->refresh_state();
    show_advanced_page();
  }
  // The temporary stream is destroyed at the end of the statement, which closes the file, so the
  // script is complete before the tool can read it.
  void script(ordered_json steps) const { std::ofstream(script_file) << ordered_json{{"steps", std::move(steps)}}.dump(); }
  void press_run() const { dialog->local_preferred_button->click(); }
  // Also asks that the run button is visible, so this can hold only while the dialog is shown on
  // the advanced page.
  bool buttons_idle() const {
    return !dialog->_local_preferred_running && dialog->local_preferred_button->isVisible() &&
           dialog->local_preferred_button->isEnabled() && dialog->cancel_local_preferred_button->isHidden();
  }
  // This file in the runtime directory serves as the sign that the tool ran. Nothing here removes
  // it, so within a test the answer stays true after the first run.
  bool tool_started() const { return fs::exists(h.paths.runtime_core_dir / "invocation.json"); }

  ScopedEnv env;
  fs::path script_file;
};

TEST_F(SearchPanelTest, ASuccessfulSearchFollowsItsStagesAndEndsInTheInformationBox) {
  // The pauses keep the tool running for a while after the first stage and after the last line, so
  // the stages can be followed one by one.
  script({{{"print", "开始延迟测速\n"}},
          {{"sleep", 0.2}},
          {{"print", "开始下载测速\n"}},
          {{"write_result", RESULT_CSV}},
          {{"print", "完整测速结果已写入 result.csv\n"}},
          {{"sleep", 0.2}}});
  // What the panel shows after each relayed line (connected after the dialog, so it runs later).
  std::vector<std::pair<QString, int>> shown;
  QObject::connect(h.controller.get(), &AppController::local_preferred_progress, dialog.get(), [&] {
    shown.emplace_back(dialog->local_preferred_progress->text(),
                       dialog->local_preferred_progress_bar->isVisible() ? dialog->local_preferred_progress_bar->value() : -1);
  });
  bool panel_during_box = false;
  BoxAnswerer boxes(dialog.get(), BoxAnswerer::press("OK"), [&] {
    // Evaluated while the information box is open: the panel must show the success text and a full
    // bar and still count as running, and it is emptied only after the box has been answered.
    panel_during_box = dialog->local_preferred_progress->text() == qtext(h, "dialog.local_preferred.success_replaced") &&
                       dialog->local_preferred_progress_bar->isVisible() &&
                       dialog->local_preferred_progress_bar->value() == 100 && dialog->_local_preferred_running;
  });

  press_run();
  ASSERT_TRUE(spin_until([&] { return dialog->_local_preferred_running; }));
  EXPECT_FALSE(dialog->local_preferred_button->isEnabled());
  EXPECT_TRUE(dialog->cancel_local_preferred_button->isVisible());
  EXPECT_TRUE(dialog->cancel_local_preferred_button->isEnabled());
  ASSERT_TRUE(spin_until([&] { return !boxes.seen.empty() && buttons_idle(); }, 30s));

  // Three lines come from the script and the fourth from the controller.
  ASSERT_EQ(shown.size(), 4u);
  EXPECT_EQ(shown[0], std::make_pair(qtext(h, "status.local_preferred.latency_stage"), 0));
  EXPECT_EQ(shown[1], std::make_pair(qtext(h, "status.local_preferred.download_stage"), 0));
  EXPECT_EQ(shown[2], std::make_pair(qtext(h, "status.local_preferred.download_stage"), 100));
  EXPECT_EQ(shown[3].second, 100) << "the controller's closing line is not shown over the bar";
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
  EXPECT_EQ(boxes.seen[0].title, qtext(h, "dialog.local_preferred.title"));
  EXPECT_EQ(boxes.seen[0].text, qtext(h, "dialog.local_preferred.success_replaced"));
  EXPECT_TRUE(panel_during_box);
  EXPECT_EQ(dialog->local_preferred_progress->text(), "");
  EXPECT_TRUE(dialog->local_preferred_progress_bar->isHidden());
  EXPECT_TRUE(h.saved_state().use_local_preferred_ip);
  EXPECT_TRUE(dialog->findChildren<QMessageBox*>().isEmpty()) << "the box is disposed of";
}

// The demo's speed-test run (scripts/demo) shows both stages on the bar before its end.
TEST_F(SearchPanelTest, TheDemoSpeedTestShowsBothStages) {
  // copy_file throws if the target exists, so this test must not call script() first.
  fs::copy_file(fs::path(QUORVANE_SOURCE_DIR) / "scripts" / "demo" / "cfst-script.json", script_file);
  std::vector<std::pair<QString, int>> stages;
  QObject::connect(h.controller.get(), &AppController::local_preferred_progress, dialog.get(), [&] {
    if (!dialog->local_preferred_progress_bar->isVisible()) return;
    std::pair<QString, int> shown{dialog->local_preferred_progress->text(), dialog->local_preferred_progress_bar->value()};
    // Keeps an entry only when the label changes, together with the value at that moment. Exactly
    // two entries therefore mean that each stage came once and the panel did not go back.
    if (stages.empty() || stages.back().first != shown.first) stages.push_back(shown);
  });
  BoxAnswerer boxes(dialog.get(), BoxAnswerer::press("OK"));
  press_run();
  ASSERT_TRUE(spin_until([&] { return !boxes.seen.empty() && buttons_idle(); }, 60s));
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_EQ(stages[0].first, qtext(h, "status.local_preferred.latency_stage"));
  EXPECT_EQ(stages[1].first, qtext(h, "status.local_preferred.download_stage"));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information) << boxes.seen[0].text.toStdString();
}

TEST_F(SearchPanelTest, AFailedSearchShowsItsMessageAndStopsTheEstimate) {
  script({{{"print", "开始延迟测速\n"}}, {{"sleep", 0.2}}, {{"exit", 2}}});
  BoxAnswerer boxes(dialog.get(), BoxAnswerer::press("OK"));
  press_run();
  // Waits for the buttons as well as the box, because the search counts as running until the box
  // has been answered.
  ASSERT_TRUE(spin_until([&] { return !boxes.seen.empty() && buttons_idle(); }, 30s));
  EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Warning);
  EXPECT_EQ(boxes.seen[0].text, "cfst exited with code 2");
  EXPECT_EQ(dialog->local_preferred_progress->text(), qtext(h, "status.local_preferred.latency_stage"));
  EXPECT_TRUE(dialog->local_preferred_progress_bar->isVisible()) << "the failed stage stays in view";
  // Left running, the timer would push the bar of a failed search on towards 98.
  EXPECT_FALSE(dialog->local_preferred_timer->isActive());
}

// A short message under a long title (Persian's) still gets a box whose title bar shows the
// whole title.
TEST_F(SearchPanelTest, TheErrorBoxIsWideEnoughForItsTitleInEveryLanguage) {
  script({{{"print", "开始延迟测速\n"}}, {{"exit", 2}}});
  for (const char* language : {"en", "zh-CN", "fa"}) {
    SCOPED_TRACE(language);
    h->set_language(language);
    int width = 0;
    QString title;
    BoxAnswerer boxes(dialog.get(), [&](QMessageBox* box) {
      // Measured before the answer below closes the box.
      width = box->width();
      title = box->windowTitle();
      BoxAnswerer::press("OK")(box);
    });
    press_run();
    // Waits for the end of the run and not for buttons_idle: a change of language brings the
    // General page to the front, where the run button is not visible. A click from code works on
    // it all the same.
    ASSERT_TRUE(spin_until([&] { return !boxes.seen.empty() && !dialog->_local_preferred_running; }, 30s));
    EXPECT_EQ(title, qtext(h, "dialog.local_preferred.title"));
    QFont title_font = QApplication::font("QMdiSubWindowTitleBar");
    title_font.setBold(true);
    // The title, and room for the icon and the buttons beside it.
    EXPECT_GE(width, QFontMetrics(title_font).horizontalAdvance(title) + 128);
  }
}

TEST_F(SearchPanelTest, CancelStopsTheToolAndEmptiesThePanelWithoutABox) {
  // The hang step keeps the tool alive, so the search can end only by being cancelled.
  script({{{"print", "开始延迟测速\n"}}, {{"hang", true}}});
  BoxAnswerer boxes(dialog.get(), BoxAnswerer::press("OK"));
  press_run();
  ASSERT_TRUE(spin_until([&] { return dialog->local_preferred_progress_bar->isVisible(); }, 30s));
  // This call has to finish by itself while the first search is still running. It neither starts a
  // second tool nor waits for the first, which would never end.
  run_until_complete(dialog->_run_local_preferred());  // a second press while it runs
  dialog->cancel_local_preferred_button->click();
  QCoreApplication::processEvents();  // the slot's first step
  EXPECT_FALSE(dialog->cancel_local_preferred_button->isEnabled()) << "at once";
  EXPECT_TRUE(dialog->_local_preferred_running) << "while the tool is still being stopped";
  ASSERT_TRUE(spin_until([&] { return buttons_idle(); }, 30s));
  // Leaves time for a box that opens late, since a cancelled search must not report a failure.
  spin_for(50ms);
  EXPECT_TRUE(boxes.seen.empty());
  EXPECT_EQ(dialog->local_preferred_progress->text(), "");
  EXPECT_TRUE(dialog->local_preferred_progress_bar->isHidden());
  EXPECT_TRUE(h->state.local_preferred_result.entries.empty()) << "nothing adopted";
}

TEST_F(SearchPanelTest, WhileConnectedTheSearchAsksFirstAndDisconnects) {
  script({{{"write_result", RESULT_CSV}}});
  // Connects through the node set in the fixture. The question box depends on this state, so the
  // ASSERT stops the test if the connection did not come up.
  run_until_complete(h->connect_selected());
  ASSERT_EQ(h->connection_state, ConnectionState::CONNECTED);

  // Every answer but Continue leaves everything as it was.
  const std::pair<const char*, BoxAnswerer::Answer> refusals[] = {
      {"cancel button", BoxAnswerer::press(qtext(h, "dialog.local_preferred.cancel"))},
      {"Escape", [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); }},
      {"close", [](QMessageBox* box) { box->close(); }},
  };
  for (const auto& [name, answer] : refusals) {
    // Made anew for each refusal, so boxes.seen[0] is always the box of this round and the timer
    // of the round before is gone.
    BoxAnswerer boxes(dialog.get(), answer);
    press_run();
    // Waits until the box is deleted and not just answered, so that the next press starts with no
    // box left over.
    ASSERT_TRUE(spin_until([&] { return !boxes.seen.empty() && dialog->findChildren<QMessageBox*>().isEmpty(); })) << name;
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Question);
    EXPECT_EQ(boxes.seen[0].text, qtext(h, "dialog.local_preferred.vpn_connected"));
    EXPECT_EQ(boxes.seen[0].buttons,
              (QStringList{qtext(h, "dialog.local_preferred.continue"), qtext(h, "dialog.local_preferred.cancel")}));
    // A search started in spite of the refusal would need a moment to disconnect or to launch the
    // tool; the checks come after that moment.
    spin_for(30ms);
    EXPECT_EQ(h->connection_state, ConnectionState::CONNECTED) << name;
    EXPECT_TRUE(buttons_idle()) << name;
    EXPECT_FALSE(tool_started()) << name;
  }

  BoxAnswerer boxes(dialog.get(), [&](QMessageBox* box) {
    // One answerer serves both boxes and tells them apart by icon: Continue for the question, OK
    // for the one that reports the result.
    BoxAnswerer::press(box->icon() == QMessageBox::Question ? qtext(h, "dialog.local_preferred.continue") : "OK")(box);
  });
  press_run();
  // Two boxes are expected, first the question and then the result.
  ASSERT_TRUE(spin_until([&] { return boxes.seen.size() == 2 && buttons_idle(); }, 30s));
  EXPECT_EQ(boxes.seen[1].icon, QMessageBox::Information);
  EXPECT_TRUE(tool_started());
  EXPECT_EQ(h->connection_state, ConnectionState::DISCONNECTED) << "disconnected for the search, and down it stays";
}

TEST_F(SearchPanelTest, WithPreferredAddressesOffBothButtonsHide) {
  h->state.use_local_preferred_ip = false;
  // Set by hand with no search behind it, to reach the case where the option goes off during a
  // run. The flag hides neither the change nor the buttons' rule: with the option off, both are
  // hidden even while running.
  dialog->_local_preferred_running = true;
  dialog->refresh_state();
  EXPECT_TRUE(dialog->local_preferred_button->isHidden());
  EXPECT_TRUE(dialog->cancel_local_preferred_button->isHidden());
  h->state.use_local_preferred_ip = true;
  dialog->refresh_state();
  // With the option on again the running flag decides: the run button is offered but disabled, and
  // cancel is shown beside it.
  EXPECT_FALSE(dialog->local_preferred_button->isEnabled());
  EXPECT_TRUE(dialog->cancel_local_preferred_button->isVisible());
  // Put back by hand, since no search exists that would clear it.
  dialog->_local_preferred_running = false;
}

}  // namespace
