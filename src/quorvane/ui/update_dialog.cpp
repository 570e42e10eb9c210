/*
 * Takes one offer from announcement through download to the launch of its installer. present()
 * resets the view for an offer; after that the action button picks its step from downloaded_path:
 * while it is unset a press downloads, once it is set a press verifies the file and launches it.
 * _download_task tells whether a download is running, and _required decides whether leaving also
 * asks the program to exit. The dialog has a fixed size, so a new status text or the bar's
 * appearance has to pass through _fit_height to get room.
 */
#include "quorvane/ui/update_dialog.h"

#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/ui/readable_text.h"
#include "quorvane/ui/widgets/focus_mark.h"
#include "quorvane/util/qt_text.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <string_view>

namespace quorvane {

namespace {

// The rules with a # match the object names set in the constructor; a name changed in one place
// only silently loses its style.
const QString DIALOG_STYLE = QStringLiteral(
    "QDialog { background: #f7f8fa; }"
    "QLabel { color: #334155; font-size: 15px; }"
    "QLabel#updateChangelogTitle { color: #0f172a; font-size: 16px; font-weight: 700; }"
    "QPushButton { min-height: 34px; padding: 6px 16px; border-radius: 12px; border: 1px solid #dbe1e8; background: white; }"
    "QPushButton:hover { background: #eef5ff; border-color: #93c5fd; }"
    "QPushButton:disabled { color: #94a3b8; background: #f1f5f9; border-color: #e2e8f0; }"
    "QScrollArea#updateContent { background: transparent; border: none; }"
    "QProgressBar { border: 1px solid #dbe1e8; border-radius: 10px; background: white; text-align: center; min-height: 20px; }"
    "QProgressBar::chunk { border-radius: 9px; "
    "background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #7ab2ff, stop:1 #1677ff); }");

// Small enough that the bar, a two-line status and the buttons always keep their full height.
constexpr int CONTENT_MIN_HEIGHT = 24;
// The width never changes, while the height is only the least one: _fit_height may make the dialog
// taller.
constexpr int DIALOG_WIDTH = 500;
constexpr int DIALOG_HEIGHT = 360;

}  // namespace

// Builds the widgets without any offer text; present() fills them in and shows the dialog.
UpdateDialog::UpdateDialog(AppController* controller, QWidget* parent) : QDialog(parent), controller(controller) {
  setModal(true);
  setFixedSize(DIALOG_WIDTH, DIALOG_HEIGHT);
  if (parent) setWindowIcon(parent->windowIcon());

  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(22, 20, 22, 18);
  root->setSpacing(12);
  summary_label = new QLabel(this);
  summary_label->setWordWrap(true);
  summary_label->setTextFormat(Qt::RichText);
  changelog_title = new QLabel(this);
  changelog_title->setObjectName(QStringLiteral("updateChangelogTitle"));
  changelog_label = new QLabel(this);
  changelog_label->setWordWrap(true);
  changelog_label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
  changelog_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The offer's texts scroll together in whatever room the fixed-size dialog leaves them, so
  // that no line of a long changelog is lost while the download's bar and status take their
  // share below.
  auto* content = new QWidget(this);
  auto* content_layout = new QVBoxLayout(content);
  content_layout->setContentsMargins(0, 0, 0, 0);
  content_layout->setSpacing(root->spacing());
  content_layout->addWidget(summary_label);
  content_layout->addWidget(changelog_title);
  content_layout->addWidget(changelog_label);
  // Takes up spare height, so that short texts stay together at the top.
  content_layout->addStretch(1);
  content_area = new QScrollArea(this);
  content_area->setObjectName(QStringLiteral("updateContent"));
  content_area->setFrameShape(QFrame::NoFrame);
  content_area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The content follows the viewport's width, so its labels wrap there and no horizontal scroll
  // bar is needed.
  content_area->setWidgetResizable(true);
  content_area->setMinimumHeight(CONTENT_MIN_HEIGHT);
  content_area->setWidget(content);
  // Both fills are turned off after setWidget(), which switches the content's fill on; set
  // earlier, the content would cover the dialog's background.
  content_area->viewport()->setAutoFillBackground(false);
  content->setAutoFillBackground(false);
  progress_bar = new QProgressBar(this);
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->hide();
  progress_label = new QLabel(QString(), this);
  progress_label->setWordWrap(true);
  progress_label->hide();  // shown with a text only: an empty status takes no room

  auto* buttons = new QHBoxLayout();
  buttons->setContentsMargins(0, 4, 0, 0);
  buttons->setSpacing(10);
  secondary_button = new QPushButton(this);
  action_button = new QPushButton(this);
  buttons->addStretch(1);
  buttons->addWidget(secondary_button);
  buttons->addWidget(action_button);
  connect(secondary_button, &QPushButton::clicked, this, [this] { _on_secondary(); });
  // The press starts a coroutine held by _tasks, so the window keeps responding during a download
  // or a verification.
  async::connect_async(action_button, &QPushButton::clicked, this, _tasks, [this]() { return _on_action(); });

  root->addWidget(content_area, 1);
  root->addWidget(progress_bar);
  root->addWidget(progress_label);
  root->addLayout(buttons);
  // The focused button shows a mark in its own shape, not the style's square frame.
  setStyleSheet(DIALOG_STYLE + focus_border_rule(QStringLiteral("QPushButton:focus")));
}

UpdateDialog::~UpdateDialog() = default;

// Resets everything an earlier offer may have left: path, texts, bar, status and buttons.
// _required is set first because the secondary button's text and the close button depend on it.
void UpdateDialog::present(const UpdateInfo& offer) {
  info = offer;
  // Forgetting the path turns the action button back to downloading, and lets a verification still
  // waiting in _start_installer notice that its file is no longer wanted.
  downloaded_path.reset();
  _required = offer.required;

  auto text = [this](std::string_view key) { return util::qstr(controller->text(key)); };
  setWindowTitle(text("update.title"));
  changelog_title->setText(text("update.changelog"));
  summary_label->setText(_summary_html(offer));
  changelog_label->setText(offer.changelog.empty() ? text("update.empty_changelog") : util::qstr(offer.changelog));

  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  progress_bar->hide();
  _set_progress_text(QString());
  _fit_height();
  // Scrolls back to the top, as the previous offer may have been left scrolled down.
  content_area->verticalScrollBar()->setValue(0);
  action_button->setEnabled(true);
  action_button->setText(text("update.button.update"));
  secondary_button->setEnabled(true);
  secondary_button->setText(_required ? text("update.button.exit") : text("update.button.later"));

  // Only an offer that may be put off can be closed from the title bar. Changing a flag hides
  // the window, so it is shown afterwards.
  setWindowFlag(Qt::WindowCloseButtonHint, !_required);
  show();
  raise();
  activateWindow();
}

QString UpdateDialog::_summary_html(const UpdateInfo& offer) const {
  auto text = [this](std::string_view key, std::initializer_list<TextArg> values) {
    return util::qstr(controller->text(key, values));
  };
  // A missing date shows as a dash, as _format_size does for a missing size.
  const std::string date = offer.release_date.empty() ? std::string("-") : offer.release_date;
  return QStringLiteral("<div style=\"line-height:1.8;\"><div><b>") +
         util::qstr(offer.required ? controller->text("update.required") : controller->text("update.optional")) +
         QStringLiteral("</b></div><div>") + text("update.current_version", {{"version", std::string(APP_VERSION)}}) +
         QStringLiteral("</div><div>") + text("update.latest_version", {{"version", offer.version}}) +
         QStringLiteral("</div><div>") + text("update.release_date", {{"date", date}}) + QStringLiteral("</div><div>") +
         text("update.file_size", {{"size", util::str(_format_size(offer.file_size))}}) + QStringLiteral("</div></div>");
}

// Divides by 1024 until the value drops below it or the units run out. 1023 gives "1023 B", 1536
// gives "1.5 KB", and 2048 GB stays "2048.0 GB" because no larger unit follows. Bytes are printed
// whole, larger units with one decimal.
QString UpdateDialog::_format_size(std::int64_t value) {
  if (value <= 0) return QStringLiteral("-");
  static constexpr std::array<const char*, 4> units{"B", "KB", "MB", "GB"};
  double size = static_cast<double>(value);
  for (std::size_t i = 0;; ++i) {
    if (size < 1024 || i + 1 == units.size()) {
      const QString number = i == 0 ? QString::number(static_cast<std::int64_t>(size)) : QString::number(size, 'f', 1);
      return number + QLatin1Char(' ') + QLatin1String(units[i]);
    }
    size /= 1024;
  }
}

// Called by the download for each progress report. Each branch sets the bar's range anew, so the
// display can change between percentage and busy bar from one report to the next.
void UpdateDialog::_update_progress(std::int64_t downloaded, std::int64_t total) {
  _show_progress_bar();
  const std::string downloaded_text = util::str(_format_size(downloaded));
  if (total > 0) {
    const double share = static_cast<double>(downloaded) * 100.0 / static_cast<double>(total);
    // Cut down, not rounded, so 100 appears only when everything has arrived: 199 of 200 bytes is
    // 99.5 and shows 99. The clamp also covers more bytes than announced.
    const int percent = share >= 100.0 ? 100 : share <= 0.0 ? 0 : static_cast<int>(share);
    progress_bar->setRange(0, 100);
    progress_bar->setValue(percent);
    _set_progress_text(util::qstr(controller->text(
        "update.status.downloading",
        {{"downloaded", downloaded_text}, {"total", util::str(_format_size(total))}, {"percent", percent}})));
  } else {
    // No total known: the bar becomes a busy indicator.
    progress_bar->setRange(0, 0);
    _set_progress_text(util::qstr(
        controller->text("update.status.downloading", {{"downloaded", downloaded_text}, {"total", "?"}, {"percent", 0}})));
  }
}

// One button serves both steps. A set downloaded_path leads to the installer; otherwise a download
// starts, unless there is no offer or one is already running.
async::Task<void> UpdateDialog::_on_action() {
  if (downloaded_path) {
    co_await _start_installer(*downloaded_path);
    co_return;
  }
  if (!info || _download_running()) co_return;

  // Remembers this coroutine's own task, so that the end of the method clears _download_task only
  // if it still refers to this run.
  const async::TaskRef own = async::current_task();
  _download_task = own;
  action_button->setEnabled(false);
  // A required offer keeps Exit usable while its installer downloads.
  if (!_required) secondary_button->setEnabled(false);
  progress_bar->setRange(0, 100);
  progress_bar->setValue(0);
  _show_progress_bar();

  auto text = [this](std::string_view key) { return util::qstr(controller->text(key)); };
  DownloadProgress progress = [this](std::int64_t downloaded, std::int64_t total) { _update_progress(downloaded, total); };
  // The outcome is kept in these two pointers, so success, failure and cancellation all pass
  // through the same restoring of bar and buttons below.
  std::exception_ptr failure;
  std::exception_ptr cancellation;
  try {
    // Assigned only when the download succeeds; after an exception the path stays as it was, and
    // the next press downloads again.
    downloaded_path = co_await controller->download_update(*info, std::move(progress));
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (const async::Cancelled&) {
    cancellation = std::current_exception();
  }

  // Ends the busy display, which a download of unknown total leaves behind as the range 0 to 0.
  progress_bar->setRange(0, 100);
  if (failure || cancellation) {
    progress_bar->setValue(0);
    // A failure shows its reason; a cancellation empties the status, which also hides the label.
    _set_progress_text(failure ? readable_text(util::qstr(failure_text(failure))) : QString());
  } else {
    progress_bar->setValue(100);
    _set_progress_text(util::qstr(controller->text("update.status.ready", {{"path", util::path_text(*downloaded_path)}})));
    action_button->setText(text("update.button.install"));
  }
  action_button->setEnabled(true);
  secondary_button->setEnabled(true);
  if (_download_task == own) _download_task = async::TaskRef();
  // Rethrown last, so the widgets are restored first and the task still ends as cancelled.
  if (cancellation) std::rethrow_exception(cancellation);
}

// The path is taken by value, since downloaded_path may be reset or replaced while the
// verification is awaited.
async::Task<void> UpdateDialog::_start_installer(std::filesystem::path installer) {
  // The installer sat on disk since its download: it is checked once more right before it runs.
  action_button->setEnabled(false);
  // Copied before the await for the same reason: present() may put another offer into info
  // meanwhile.
  const std::string expected = info ? info->checksum : std::string();
  bool intact = false;
  try {
    intact = co_await UpdateService::verify_installer(installer, expected);
  } catch (const std::exception&) {
    // A verification that throws counts as a failed one, so the file is not launched.
    intact = false;
  }
  // A new offer presented meanwhile replaced what this press was about.
  if (downloaded_path != installer) co_return;
  action_button->setEnabled(true);
  if (!intact) {
    // Dropping the path makes the next press download the installer again instead of checking the
    // same file once more.
    downloaded_path.reset();
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    _set_progress_text(util::qstr(controller->text("update.status.verify_failed")));
    action_button->setText(util::qstr(controller->text("update.button.update")));
    co_return;
  }
  // Refused (on Windows typically a declined elevation prompt): the user may try again or leave.
  std::exception_ptr refusal;
  try {
    controller->launch_update_installer(installer);
  } catch (const std::exception&) {
    refusal = std::current_exception();
  }
  // downloaded_path is kept here, so another press verifies the same file again and retries the
  // launch.
  if (refusal) {
    const std::string reason = util::str(readable_text(util::qstr(failure_text(refusal))));
    _set_progress_text(util::qstr(controller->text("update.status.launch_failed", {{"details", reason}})));
    co_return;
  }
  // Reached only when the launch threw nothing.
  emit controller->request_exit();
}

// Refits the height each time, because a wrapped status can need more lines than the one before,
// or none.
void UpdateDialog::_set_progress_text(const QString& text) {
  progress_label->setText(text);
  progress_label->setVisible(!text.isEmpty());
  _fit_height();
}

// Runs on every progress report, so it returns early once the bar is shown. isHidden() looks at
// the bar's own flag and works even while the dialog itself is not visible.
void UpdateDialog::_show_progress_bar() {
  if (!progress_bar->isHidden()) return;
  progress_bar->show();
  _fit_height();
}

void UpdateDialog::_fit_height() {
  // As tall as the offer's texts, the bar, the status and the buttons need, so that no line of
  // the changelog is cut; at least the dialog's own height, and at most the screen's, where
  // the offer's texts scroll.
  const QMargins margins = layout()->contentsMargins();
  // The width left for the texts: 500 less the side margins of 22 each is 456.
  const int content = content_area->widget()->heightForWidth(DIALOG_WIDTH - margins.left() - margins.right());
  // Must precede the layout's measurement below, which counts this minimum in.
  content_area->setMinimumHeight(std::max(CONTENT_MIN_HEIGHT, content));
  int wanted = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(DIALOG_WIDTH) : layout()->totalMinimumSize().height();
  // Keeps 40 pixels of the screen free: with 1040 available, the dialog grows to 1000 at most.
  // Without a screen it stays at its base height.
  const int room = screen() ? screen()->availableGeometry().height() - 40 : DIALOG_HEIGHT;
  if (wanted > room) {
    // Too tall: the scroll area gives up its claim to full height and takes what the other widgets
    // leave.
    content_area->setMinimumHeight(CONTENT_MIN_HEIGHT);
    wanted = room;
  }
  setFixedSize(DIALOG_WIDTH, std::max(DIALOG_HEIGHT, wanted));
}

// Exit for a required offer, Later for an optional one, where a running download is cancelled
// before closing.
void UpdateDialog::_on_secondary() {
  if (_required) {
    emit controller->request_exit();
    close();
    return;
  }
  if (_download_running()) _download_task.cancel();
  close();
}

// Title bar and Escape end up here too, so a required offer asks for the exit whichever way the
// dialog is closed.
void UpdateDialog::closeEvent(QCloseEvent* event) {
  if (_required) {
    emit controller->request_exit();
  } else if (_download_running()) {
    _download_task.cancel();
  }
  QDialog::closeEvent(event);
}

void UpdateDialog::keyPressEvent(QKeyEvent* event) {
  // close() sends a close event, so closeEvent applies its rules to the key as well.
  if (event->matches(QKeySequence::Cancel)) {
    close();
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

}  // namespace quorvane
