/*
 * Shows a four-page settings window and runs the preferred-address search from its Advanced page.
 * The switches hand their values to the controller, whose state_changed makes the dialog read them
 * back with the boxes' signals blocked. During a search two strands work side by side: the
 * controller's progress lines move a bar that a one-second timer estimates, while one coroutine
 * awaits the result, reports it and resets the panel. Message boxes run a nested event loop in
 * which the dialog itself may be destroyed, so the code after one must first ask whether the
 * dialog is still there.
 */
#include "quorvane/ui/settings_dialog.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/build_settings.h"
#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/ui/widgets/focus_mark.h"
#include "quorvane/ui/widgets/language_selector.h"
#include "quorvane/util/qt_text.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLayout>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

namespace quorvane {

namespace {

// Rules with an object name outrank the plain QPushButton ones, so they may follow or precede
// them. Both search buttons carry the name localPreferredButton; its rule sets no colours, so the
// disabled look above still applies to them.
const QString DIALOG_STYLE = QStringLiteral(
    "QDialog { background: #f7f8fa; }"
    "QListWidget { background: white; border: 1px solid #e5e7eb; border-radius: 18px; font-size: 17px; padding: 8px; "
    "outline: none; }"
    "QListWidget::item { min-height: 38px; border-radius: 12px; padding-left: 10px; border: none; }"
    "QListWidget::item:selected { background: #e8f2ff; color: #1677ff; border: none; outline: none; }"
    "QListWidget::item:focus { border: none; outline: none; }"
    "QListWidget::item:hover { background: #f3f7fd; }"
    "QLabel, QCheckBox, QPushButton { font-size: 17px; }"
    "QCheckBox { spacing: 10px; }"
    "QPushButton { background: white; border: 1px solid #dbe1e8; border-radius: 14px; min-height: 40px; padding: 8px 12px; }"
    // The window's button colour reaches the dialog: a disabled button needs a look of its own.
    "QPushButton:disabled { color: #94a3b8; background: #f1f5f9; border-color: #e2e8f0; }"
    "QPushButton#languageSelector { background: qlineargradient(x1:0, y1:0, x2:0, y2:1, stop:0 #ffffff, stop:1 #f8fafc); "
    "border: 1px solid #d8e2ef; border-radius: 18px; min-height: 38px; padding: 0; color: #111827; font-size: 15px; "
    "font-weight: 650; text-align: left; }"
    "QPushButton#languageSelector:hover { border-color: #93c5fd; background: #fbfdff; }"
    "QPushButton#languageSelector:pressed { background: #f3f7fb; }"
    "QPushButton#localPreferredButton { min-height: 24px; padding: 2px 8px; border-radius: 9px; font-size: 14px; "
    "font-weight: 600; }");

// The focused control shows a mark in its own shape (the page list: its current page).
const QString FOCUS_STYLE =
    focus_border_rule(QStringLiteral("QPushButton:focus, QPushButton#languageSelector:focus, "
                                     "QListWidget::item:selected:focus"));

// The radius of 4 is half the bar's fixed height of 8, which gives it round ends; change the two
// together.
const QString PROGRESS_BAR_STYLE = QStringLiteral(
    "QProgressBar { background: #e5e7eb; border: none; border-radius: 4px; }"
    "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #93c5fd, stop:1 #3b82f6); "
    "border-radius: 4px; }");

// The label's 240 px limit is the same as MESSAGE_TEXT_MAX_WIDTH, with which the code sizes the
// label; keep them equal.
const QString MESSAGE_BOX_STYLE = QStringLiteral(
    "QMessageBox { background: #f7f8fa; }"
    "QLabel { min-width: 0px; max-width: 240px; font-size: 15px; color: #334155; }"
    "QPushButton { min-height: 24px; min-width: 52px; padding: 2px 10px; border: 1px solid #dbe1e8; border-radius: 8px; "
    "background: white; }"
    "QPushButton:hover { background: #eef5ff; border-color: #93c5fd; }");

// The search's stage markers and its completion phrase, as the speed-test tool prints them.
const QString LATENCY_STAGE_MARKER = QStringLiteral("开始延迟测速");
// Matched as a substring of a progress line, so text around the marker does no harm, but a
// different wording would leave the stage unnoticed.
const QString DOWNLOAD_STAGE_MARKER = QStringLiteral("开始下载测速");
const QString RESULT_WRITTEN_PHRASE = QStringLiteral("测速结果已写入");
// An assumed duration that only scales the estimate and ends nothing: after 30 seconds the bar
// stands at 30 * 100 / 60 = 50.
constexpr int LATENCY_STAGE_SECONDS = 60;
// At this length the bar gains a percent about every 4.8 seconds and reaches the ceiling of 98
// after 471 seconds, where it waits.
constexpr int DOWNLOAD_STAGE_SECONDS = 480;
// The estimate alone never claims the end: only the completion line does.
constexpr int ESTIMATE_CEILING = 98;

// The About and Tips pages are written in each language rather than kept in the catalogues.
struct FixedPageTexts {
  // The views point at string literals, which live as long as the program, so the tables own
  // nothing. The tables below are filled by position: a new field needs its text at the same place
  // in every language.
  std::string_view version_label;  // followed by the version
  std::string_view website_label;
  std::string_view telegram_label;
  std::string_view youtube_label;
  std::string_view github_label;
  std::string_view usage_tip;
};

constexpr FixedPageTexts ENGLISH_PAGES{
    "Version: ", "More versions:", "Telegram:", "YouTube:", "GitHub:",
    "There is a usage limit. If it is exceeded, the client will automatically fetch the latest nodes again."};
constexpr FixedPageTexts CHINESE_PAGES{"版本号：", "更多版本见：", "Telegram：", "YouTube：", "GitHub：",
                                       "有额度限制，如果超过，则会自动重新获取最新节点。"};
// U+200C (zero-width non-joiner) keeps the Persian word parts apart without a space.
constexpr FixedPageTexts PERSIAN_PAGES{
    "نسخه: ", "نسخه\u200cهای بیشتر:", "تلگرام:", "یوتیوب:", "گیت\u200cهاب:",
    "سقف سهمیه وجود دارد؛ اگر از حد بگذرد، برنامه به\u200cصورت خودکار گره\u200cهای جدید را دوباره دریافت می\u200cکند."};

// Takes exact language codes; every other code, a bare "zh" included, gets the English texts. The
// reference is to a constant and stays valid.
const FixedPageTexts& fixed_pages_for(std::string_view language) {
  if (language == "zh-CN") return CHINESE_PAGES;
  if (language == "fa") return PERSIAN_PAGES;
  return ENGLISH_PAGES;
}

// One row of the About page; every row but the last keeps a gap below it.
QString about_row(const QString& content, bool last = false) {
  // The content goes in as ready HTML and is not escaped here, so a caller must escape whatever
  // could contain markup characters.
  return (last ? QStringLiteral("<div>") : QStringLiteral("<div style=\"margin-bottom: 10px;\">")) + content + QStringLiteral("</div>");
}

// A label, a blank and the link, which shows its own address.
QString link_content(std::string_view label, const char* target) {
  // Escaped once for both uses, the quoted href and the visible text; an unescaped quote or
  // ampersand in the address could break the markup.
  const QString address = QString::fromUtf8(target).toHtmlEscaped();
  return util::qstr(label) + QStringLiteral(" <a href=\"") + address +
         QStringLiteral("\" style=\"color:#1677ff; text-decoration: underline;\">") + address + QStringLiteral("</a>");
}

// Bounds the box by its content only; a longer title may still widen it, up to
// MESSAGE_BOX_TITLE_MAX_WIDTH.
constexpr int MESSAGE_BOX_MAX_WIDTH = 340;
constexpr int MESSAGE_TEXT_MAX_WIDTH = 240;
// What a title bar takes besides its title: the icon with its margins and the buttons (Windows'
// close button alone is 46 px wide; a title bar with three buttons takes about as much).
constexpr int TITLE_BAR_ROOM = 128;
// A title longer than this may be cut by the title bar: the box does not grow for it.
constexpr int MESSAGE_BOX_TITLE_MAX_WIDTH = 480;

// The width a window needs for the title bar to show `title` whole; measured in the bold
// weight that many title bars use.
int title_bar_width(const QString& title) {
  // Asks Qt for the font registered for this widget class; where none is registered, Qt gives the
  // application's default font, and the width is then an approximation.
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  return QFontMetrics(font).horizontalAdvance(title) + TITLE_BAR_ROOM;
}

// QMessageBox sizes itself when shown and on every layout request, and turns its text's
// wrapping off unless the text is wider than half the screen. A compact box keeps its text
// wrapped at the label's width limit and fits its size around it.
class CompactMessageBox : public QMessageBox {
 public:
  using QMessageBox::QMessageBox;

 protected:
  // Layout requests go straight to QDialog, passing over QMessageBox, whose own resizing at this
  // point would replace the fitted size. All other events take the normal path.
  bool event(QEvent* event) override {
    if (event->type() != QEvent::LayoutRequest) return QMessageBox::event(event);
    const bool handled = QDialog::event(event);
    _fit();
    return handled;
  }
  // The base class sizes the box first, then _fit overrules it; in the reverse order Qt's size
  // would win.
  void showEvent(QShowEvent* event) override {
    QMessageBox::showEvent(event);
    _fit();
  }

 private:
  void _fit() {
    // This is the name Qt itself gives the text label. Should the lookup find nothing, the box
    // simply keeps the size Qt chose.
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    // Layout requests that arrive before the box is shown are ignored; showEvent does the first
    // fitting.
    if (!isVisible() || !label || !layout()) return;
    if (!label->wordWrap()) label->setWordWrap(true);
    // As wide as the text on one line, up to the limit, where it wraps (a wrapped label alone
    // would pick a narrower width of its own).
    const QRect unwrapped = label->fontMetrics().boundingRect(QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX),
                                                               Qt::TextExpandTabs, label->text());
    const QMargins margins = label->contentsMargins();
    // With no margins, a text 150 px wide gives a label of 151 px, and one of 300 px is held at
    // 240 and wraps.
    label->setFixedWidth(std::min(unwrapped.width() + margins.left() + margins.right() + 2 * label->margin() + 1,
                                  MESSAGE_TEXT_MAX_WIDTH));
    // Must be read after the label's width is fixed, since the hint depends on it. Examples for
    // the width below: a hint of 300 with a title needing 420 gives 420, a title needing 600 gives
    // 480, and a hint of 500 under a short title gives 340.
    const QSize hint = layout()->totalSizeHint();
    // Its title bar shows the whole title too (a short message under a long Persian title).
    const int width = std::max(std::min(hint.width(), MESSAGE_BOX_MAX_WIDTH),
                               std::min(title_bar_width(windowTitle()), MESSAGE_BOX_TITLE_MAX_WIDTH));
    // Wrapped text grows taller as it gets narrower, so the height is asked for the final width;
    // the hint's own height belongs to the hint's width.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width) : hint.height();
    setFixedSize(width, height);
  }
};

}  // namespace

// Creates every widget before the two refresh calls at the end, which use them all without a null
// check; a new widget that they fill must be made above them. The parameter hides the member of
// the same name, hence this->controller in the lambdas.
SettingsDialog::SettingsDialog(AppController* controller, QWidget* parent) : QDialog(parent), controller(controller) {
  if (parent) setWindowIcon(parent->windowIcon());
  setFixedSize(760, 420);
  // Non-modal, so the main window stays usable while the settings are open, and the controller's
  // state can change under the dialog.
  setModal(false);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);

  // Runs only while a search stage is being estimated: a stage starts it, and finishing, failing
  // or clearing stops it.
  local_preferred_timer = new QTimer(this);
  connect(local_preferred_timer, &QTimer::timeout, this, &SettingsDialog::_tick_local_preferred_progress);

  auto* root = new QHBoxLayout(this);
  root->setContentsMargins(18, 18, 18, 18);
  root->setSpacing(22);
  menu_list = new QListWidget(this);
  menu_list->setFixedWidth(180);
  stack = new QStackedWidget(this);
  root->addWidget(menu_list, 1);
  root->addWidget(stack, 3);
  setStyleSheet(DIALOG_STYLE + FOCUS_STYLE);

  general_page = new QWidget(stack);
  advanced_page = new QWidget(stack);
  about_page = new QWidget(stack);
  tips_page = new QWidget(stack);
  // A page's place in this list is its index in the stack and must match the order of the menu
  // entries in refresh_text.
  for (QWidget* page : {general_page, advanced_page, about_page, tips_page}) stack->addWidget(page);
  // Rows are used directly as page indexes. Clearing the list reports row -1, for which the stack
  // has no page, so it keeps the one it shows.
  connect(menu_list, &QListWidget::currentRowChanged, stack, &QStackedWidget::setCurrentIndex);

  // General: the plain setters save and announce at once, inside the box's notification.
  language_selector = new LanguageSelector(controller, general_page);
  auto* general_layout = new QVBoxLayout(general_page);
  general_layout->setSpacing(16);
  auto_latency_checkbox = new QCheckBox(general_page);
  close_to_tray_checkbox = new QCheckBox(general_page);
  // toggled fires for setChecked in code as well as for a click, so code that only displays a
  // value has to block the box's signals first.
  connect(auto_latency_checkbox, &QCheckBox::toggled, this,
          async::guarded([this](bool enabled) { this->controller->set_auto_latency(enabled); }));
  connect(close_to_tray_checkbox, &QCheckBox::toggled, this,
          async::guarded([this](bool enabled) { this->controller->set_close_to_tray_enabled(enabled); }));
  general_layout->addWidget(language_selector, 0, Qt::AlignLeft);
  general_layout->addWidget(auto_latency_checkbox);
  general_layout->addWidget(close_to_tray_checkbox);
  general_layout->addStretch(1);

  // Advanced: each address switch starts the controller's coroutine as a task of its own, which
  // nobody awaits; a failure of it reaches the task loop's handler.
  auto* advanced_layout = new QVBoxLayout(advanced_page);
  advanced_layout->setSpacing(16);
  sync_with_server_checkbox = new QCheckBox(advanced_page);
  manual_edit_checkbox = new QCheckBox(advanced_page);
  local_preferred_checkbox = new QCheckBox(advanced_page);
  // The handler returns before the coroutine has finished, so the box already shows the new value
  // while the controller is still working; the next state_changed sets it to what the controller
  // holds.
  connect(sync_with_server_checkbox, &QCheckBox::toggled, this, async::guarded([this](bool enabled) {
            async::spawn(this->controller->set_sync_with_server_enabled(enabled), "set_sync_with_server_enabled");
          }));
  connect(manual_edit_checkbox, &QCheckBox::toggled, this, async::guarded([this](bool enabled) {
            async::spawn(this->controller->set_manual_edit_enabled(enabled), "set_manual_edit_enabled");
          }));
  connect(local_preferred_checkbox, &QCheckBox::toggled, this, async::guarded([this](bool enabled) {
            async::spawn(this->controller->set_local_preferred_enabled(enabled), "set_local_preferred_enabled");
          }));

  local_preferred_button = new QPushButton(advanced_page);
  local_preferred_button->setObjectName(QStringLiteral("localPreferredButton"));
  // Started through _tasks, unlike the switches' tasks above. Further clicks can arrive during a
  // run, and the coroutine itself turns them away.
  async::connect_async(local_preferred_button, &QPushButton::clicked, this, _tasks, [this]() { return _run_local_preferred(); });
  local_preferred_button->setFixedSize(76, 26);
  cancel_local_preferred_button = new QPushButton(advanced_page);
  cancel_local_preferred_button->setObjectName(QStringLiteral("localPreferredButton"));
  async::connect_async(cancel_local_preferred_button, &QPushButton::clicked, this, _tasks,
                       [this]() { return _cancel_local_preferred(); });
  cancel_local_preferred_button->setFixedSize(58, 26);
  local_preferred_progress = new QLabel(QString(), advanced_page);
  local_preferred_progress->setWordWrap(true);
  // Keeps room for the label while it has no text.
  local_preferred_progress->setMinimumHeight(44);
  local_preferred_progress_bar = new QProgressBar(advanced_page);
  local_preferred_progress_bar->setRange(0, 100);
  local_preferred_progress_bar->setValue(0);
  local_preferred_progress_bar->setTextVisible(false);
  local_preferred_progress_bar->setFixedHeight(8);
  // Stays hidden until a stage starts or a search completes; its visibility also decides whether
  // plain progress lines may replace the label's text.
  local_preferred_progress_bar->hide();
  local_preferred_progress_bar->setStyleSheet(PROGRESS_BAR_STYLE);
  // Made without a parent; advanced_layout takes ownership when the row is added to it below.
  local_preferred_buttons_row = new QHBoxLayout();
  local_preferred_buttons_row->setContentsMargins(0, 0, 0, 0);
  local_preferred_buttons_row->setSpacing(10);
  local_preferred_buttons_row->addWidget(local_preferred_button);
  local_preferred_buttons_row->addWidget(cancel_local_preferred_button);
  local_preferred_buttons_row->addStretch(1);
  advanced_layout->addWidget(sync_with_server_checkbox);
  advanced_layout->addWidget(manual_edit_checkbox);
  advanced_layout->addWidget(local_preferred_checkbox);
  advanced_layout->addLayout(local_preferred_buttons_row);
  advanced_layout->addWidget(local_preferred_progress);
  advanced_layout->addWidget(local_preferred_progress_bar);
  advanced_layout->addStretch(1);

  auto* about_layout = new QVBoxLayout(about_page);
  about_layout->setSpacing(16);
  about_label = new QLabel(about_page);
  about_label->setObjectName(QStringLiteral("aboutContent"));
  about_label->setWordWrap(true);
  about_label->setTextFormat(Qt::RichText);
  // The label opens the links itself, outside the program, so no linkActivated handler is needed.
  about_label->setOpenExternalLinks(true);
  about_label->setTextInteractionFlags(Qt::TextBrowserInteraction);
  about_layout->addWidget(about_label);
  about_layout->addStretch(1);

  auto* tips_layout = new QVBoxLayout(tips_page);
  tips_layout->setSpacing(16);
  tips_label = new QLabel(tips_page);
  tips_label->setObjectName(QStringLiteral("tipsContent"));
  tips_label->setWordWrap(true);
  tips_label->setTextFormat(Qt::RichText);
  tips_layout->addWidget(tips_label);
  tips_layout->addStretch(1);

  // The dialog is the receiver of these connections, so Qt drops them when it is destroyed, even
  // if the controller lives on.
  connect(controller, &AppController::language_changed, this, &SettingsDialog::refresh_text);
  connect(controller, &AppController::state_changed, this, &SettingsDialog::refresh_state);
  connect(controller, &AppController::local_preferred_progress, this, &SettingsDialog::_handle_local_preferred_progress);
  refresh_text();
  refresh_state();
}

SettingsDialog::~SettingsDialog() = default;

// Also runs on every language change. The search's progress label is left out: it keeps the words
// it has until the next message or stage sets new ones.
void SettingsDialog::refresh_text() {
  auto text = [this](std::string_view key) { return util::qstr(controller->text(key)); };
  setWindowTitle(text("app.settings"));

  // Same order as the pages were added to the stack, because the row number selects the page.
  const QString entries[] = {text("settings.general"), text("settings.advanced"), text("settings.about"), text("settings.tips")};
  menu_list->clear();
  for (const QString& entry : entries) menu_list->addItem(new QListWidgetItem(entry));
  // Clearing the list has dropped the selection, so the first row is chosen again and the dialog
  // returns to the General page after a language change.
  if (menu_list->currentRow() < 0) menu_list->setCurrentRow(0);

  auto_latency_checkbox->setText(text("settings.auto_latency"));
  close_to_tray_checkbox->setText(text("settings.close_to_tray"));
  sync_with_server_checkbox->setText(text("settings.sync_with_server"));
  manual_edit_checkbox->setText(text("settings.allow_manual_address_edit"));
  local_preferred_checkbox->setText(text("settings.use_local_preferred"));
  local_preferred_button->setText(text("settings.local_preferred_button"));
  cancel_local_preferred_button->setText(text("dialog.local_preferred.cancel"));

  about_label->setText(_build_about_html());
  tips_label->setText(_build_tips_html());
  language_selector->refresh();
}

// Returns a box without buttons, owned by the dialog. The caller adds the buttons and passes the
// box to _exec_message_box, which deletes it after use.
QMessageBox* SettingsDialog::_create_message_box(QMessageBox::Icon icon, const QString& title, const QString& text) {
  auto* box = new CompactMessageBox(this);
  box->setIcon(icon);
  box->setWindowTitle(title);
  box->setText(text);
  box->setMinimumWidth(0);
  // Uses the same limits as CompactMessageBox::_fit: a title needing 420 px raises the maximum
  // from 340 to 420, one needing 600 to 480.
  box->setMaximumWidth(std::max(MESSAGE_BOX_MAX_WIDTH, std::min(title_bar_width(title), MESSAGE_BOX_TITLE_MAX_WIDTH)));
  box->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
  if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    label->setWordWrap(true);
    label->setMinimumWidth(0);
    label->setMaximumWidth(MESSAGE_TEXT_MAX_WIDTH);
  }
  if (QLayout* layout = box->layout()) layout->setSizeConstraint(QLayout::SetFixedSize);
  box->setStyleSheet(MESSAGE_BOX_STYLE + focus_border_rule(QStringLiteral("QPushButton:focus")));
  return box;
}

QString SettingsDialog::_build_about_html() const {
  const FixedPageTexts& texts = fixed_pages_for(controller->current_language());
  return QStringLiteral("<div style=\"font-size:16px; line-height:1.95; color:#334155;\">") +
         about_row(util::qstr(texts.version_label) + util::qstr(APP_VERSION)) +
         about_row(link_content(texts.website_label, build_settings::about_website_url)) +
         about_row(link_content(texts.telegram_label, build_settings::about_telegram_url)) +
         about_row(link_content(texts.youtube_label, build_settings::about_youtube_url)) +
         about_row(link_content(texts.github_label, build_settings::about_github_url), true) + QStringLiteral("</div>");
}

QString SettingsDialog::_build_tips_html() const {
  const FixedPageTexts& texts = fixed_pages_for(controller->current_language());
  return QStringLiteral("<div style=\"font-size:16px; line-height:1.9; color:#334155;\"><div>") + util::qstr(texts.usage_tip) +
         QStringLiteral("</div></div>");
}

// The controller's state is the authority: whatever a box shows is overwritten with the value held
// there.
void SettingsDialog::refresh_state() {
  const AppState& state = controller->state;
  const std::pair<QCheckBox*, bool> switches[] = {
      {auto_latency_checkbox, state.auto_test_latency_after_sync},
      {close_to_tray_checkbox, state.close_to_tray_on_close},
      {sync_with_server_checkbox, state.sync_with_server_address},
      {manual_edit_checkbox, state.allow_manual_address_edit},
      {local_preferred_checkbox, state.use_local_preferred_ip},
  };
  // Blocked, so that showing a value hands nothing back to the controller.
  for (const auto& [box, value] : switches) box->blockSignals(true);
  for (const auto& [box, value] : switches) box->setChecked(value);
  for (const auto& [box, value] : switches) box->blockSignals(false);
  language_selector->refresh();
  _refresh_local_preferred_buttons();
}

// ---- the preferred-address search panel -----------------------------------------------------

void SettingsDialog::_refresh_local_preferred_buttons() {
  // With the option off both buttons are hidden. With it on, the start button shows and is enabled
  // only while idle, and the cancel button shows only during a search. Enabling the latter here
  // also undoes the disabling done by _cancel_local_preferred.
  const bool on = controller->state.use_local_preferred_ip;
  local_preferred_button->setVisible(on);
  local_preferred_button->setEnabled(on && !_local_preferred_running);
  cancel_local_preferred_button->setVisible(on && _local_preferred_running);
  cancel_local_preferred_button->setEnabled(on && _local_preferred_running);
}

// Sorts the tool's output lines by content. The stage markers are tested first, so a line holding
// both a marker and a completion phrase starts a stage.
void SettingsDialog::_handle_local_preferred_progress(const QString& message) {
  if (message.contains(LATENCY_STAGE_MARKER)) {
    _start_local_preferred_stage(util::qstr(controller->text("status.local_preferred.latency_stage")), LATENCY_STAGE_SECONDS);
  } else if (message.contains(DOWNLOAD_STAGE_MARKER)) {
    _start_local_preferred_stage(util::qstr(controller->text("status.local_preferred.download_stage")), DOWNLOAD_STAGE_SECONDS);
  } else if (_is_local_preferred_speed_complete(message)) {
    // Only fills the bar. The running flag stays set until the awaiting coroutine learns the
    // outcome.
    _finish_local_preferred_progress();
  } else if (!local_preferred_progress_bar->isVisible()) {
    // While a stage bar shows, its stage text stays in place of the tool's chatter.
    local_preferred_progress->setText(message);
  }
}

// Each stage begins again at zero, so the bar fills once for latency and once more for download.
// Restarting an active timer also restarts its second.
void SettingsDialog::_start_local_preferred_stage(const QString& text, int total_seconds) {
  // At least 1, because the tick divides by it and takes 0 to mean that no stage is under way.
  _local_preferred_stage_total = std::max(1, total_seconds);
  _local_preferred_stage_elapsed = 0;
  local_preferred_progress->setText(text);
  local_preferred_progress_bar->setValue(0);
  local_preferred_progress_bar->show();
  local_preferred_timer->start(1000);
}

void SettingsDialog::_tick_local_preferred_progress() {
  // A tick with no stage set has nothing to estimate and ends the timer.
  if (_local_preferred_stage_total <= 0) {
    local_preferred_timer->stop();
    return;
  }
  ++_local_preferred_stage_elapsed;
  // Multiplied in 64 bits so that a large elapsed count cannot overflow. In the download stage 240
  // seconds give 240 * 100 / 480 = 50; 600 seconds give 125, which the ceiling cuts to 98.
  const int estimate = static_cast<int>(static_cast<long long>(_local_preferred_stage_elapsed) * 100 / _local_preferred_stage_total);
  local_preferred_progress_bar->setValue(std::min(ESTIMATE_CEILING, estimate));
}

void SettingsDialog::_finish_local_preferred_progress() {
  local_preferred_timer->stop();
  // Shown explicitly, since a search can complete without any stage marker having made the bar
  // visible.
  local_preferred_progress_bar->show();
  local_preferred_progress_bar->setValue(100);
}

bool SettingsDialog::_is_local_preferred_speed_complete(const QString& message) {
  // The file name is compared in lower case, so "Result.csv" counts too; either sign alone is
  // enough.
  return message.toLower().contains(QStringLiteral("result.csv")) || message.contains(RESULT_WRITTEN_PHRASE);
}

// Brings the panel back to idle. It runs before a search, after a success and after a cancel, but
// not after a failure, whose last text and bar stay until the next search.
void SettingsDialog::_clear_local_preferred_status() {
  local_preferred_timer->stop();
  _local_preferred_stage_total = 0;
  _local_preferred_stage_elapsed = 0;
  local_preferred_progress->clear();
  local_preferred_progress_bar->setValue(0);
  local_preferred_progress_bar->hide();
}

// Returns false when the dialog was destroyed while the box was open; the caller must then leave
// at once without touching a member. Otherwise the box is deleted here, so the button stored in
// clicked must never be dereferenced, only compared.
bool SettingsDialog::_exec_message_box(QMessageBox* box, QAbstractButton** clicked) {
  // exec runs a nested event loop in which either object may be deleted; the guarded pointers turn
  // null in that case.
  QPointer<SettingsDialog> alive(this);
  QPointer<QMessageBox> guard(box);
  box->exec();
  if (!alive) return false;
  if (clicked) *clicked = guard ? guard->clickedButton() : nullptr;
  // The box may already have been destroyed during exec; the guard is then null and deleting it
  // does nothing.
  delete guard.data();
  return true;
}

// Two flags keep a second run out: _local_preferred_starting covers the question and the
// disconnect, _local_preferred_running the search and its closing message box. Each exit must
// reset the flag it holds, except where the dialog no longer exists.
async::Task<void> SettingsDialog::_run_local_preferred() {
  // The start button is still enabled while the disconnect is awaited, so a click then has to be
  // dropped here.
  if (_local_preferred_running || _local_preferred_starting) co_return;
  const auto text = [this](std::string_view key) { return util::qstr(controller->text(key)); };

  if (controller->connection_state == ConnectionState::CONNECTED || controller->connection_state == ConnectionState::CONNECTING) {
    QMessageBox* question =
        _create_message_box(QMessageBox::Question, text("dialog.local_preferred.title"), text("dialog.local_preferred.vpn_connected"));
    QPushButton* proceed = question->addButton(text("dialog.local_preferred.continue"), QMessageBox::AcceptRole);
    question->addButton(text("dialog.local_preferred.cancel"), QMessageBox::RejectRole);
    // Set before the box opens, because its nested event loop can deliver other events while the
    // question waits.
    _local_preferred_starting = true;
    QAbstractButton* clicked = nullptr;
    if (!_exec_message_box(question, &clicked)) co_return;
    // Anything but the continue button, closing the box included, abandons the search and leaves
    // the connection up.
    if (clicked != proceed) {
      _local_preferred_starting = false;
      co_return;
    }
    try {
      co_await controller->disconnect();
    } catch (...) {
      // Catches a cancellation as well as an error. Without this reset every later click would
      // return at the first check.
      _local_preferred_starting = false;
      throw;
    }
    // Nothing suspends between here and the setting of the running flag, so no click can slip in
    // between the two.
    _local_preferred_starting = false;
  }

  _clear_local_preferred_status();
  _local_preferred_running = true;
  _refresh_local_preferred_buttons();

  bool succeeded = false;
  // Outcomes are stored rather than finished inside the handlers, so that success, failure and
  // cancellation all pass through the one reset below.
  std::exception_ptr failure;
  std::exception_ptr cancellation;
  try {
    co_await controller->run_local_preferred();
    succeeded = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (const async::Cancelled&) {
    // The cancel button's slot empties the panel.
    cancellation = std::current_exception();
  }

  if (succeeded) {
    // Fills the bar even if the tool's completion line never came.
    _finish_local_preferred_progress();
    const QString success = text("dialog.local_preferred.success_replaced");
    local_preferred_progress->setText(success);
    QMessageBox* box = _create_message_box(QMessageBox::Information, text("dialog.local_preferred.title"), success);
    box->setStandardButtons(QMessageBox::Ok);
    if (!_exec_message_box(box)) co_return;
  } else if (failure) {
    // The estimate stops where the search failed; label and bar stay as they were.
    local_preferred_timer->stop();
    QMessageBox* box =
        _create_message_box(QMessageBox::Warning, text("dialog.local_preferred.title"), util::qstr(failure_text(failure)));
    box->setStandardButtons(QMessageBox::Ok);
    if (!_exec_message_box(box)) co_return;
  }

  // Reset only after the message box has closed, so the start button stays disabled while the
  // result is being read.
  _local_preferred_running = false;
  _refresh_local_preferred_buttons();
  // The success text stays visible behind the box and goes once it is dismissed; a failure's
  // remains are kept.
  if (succeeded) _clear_local_preferred_status();
  // Rethrown last, when flag and buttons are in order again, so that the task still ends as
  // cancelled.
  if (cancellation) std::rethrow_exception(cancellation);
}

// Disables its button first, so that a second click cannot repeat the request while the controller
// is stopping the search. It does not touch the running flag, which _run_local_preferred resets
// when its own wait ends.
async::Task<void> SettingsDialog::_cancel_local_preferred() {
  cancel_local_preferred_button->setEnabled(false);
  co_await controller->cancel_local_preferred();
  _clear_local_preferred_status();
}

}  // namespace quorvane
