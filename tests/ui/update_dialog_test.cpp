// The update dialog on a real controller: the offer, the download of the installer from the
// service stand-in over HTTPS, its start, and leaving a required offer.

#include "quorvane/ui/update_dialog.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/util/qt_text.h"
#include "support/api_testing.h"
#include "support/controller_harness.h"
#include "support/event_loop.h"
#include "support/service_standin.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

const char* const INSTALLER_PATH = "/downloads/Quorvane-Setup.exe";

// The unit steps up at each 1024 and the number then gets one decimal, while plain bytes get none.
// The unit is chosen before rounding: 1048575 bytes are 1023.999 KB, which prints as 1024.0 KB.
// The fourth power of 1024 stays at 1024.0 GB, since no larger unit follows. Zero and negative
// sizes give a dash.
TEST(UpdateSizeTextTest, StepsOf1024AndOneDecimal) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "-"},
      {-5, "-"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1024 + 512, "1.5 KB"},
      {1024 * 1024 - 1, "1024.0 KB"},  // rounding up does not promote
      {1024 * 1024, "1.0 MB"},
      {50'331'648 + 104'858, "48.1 MB"},
      {1024LL * 1024 * 1024 * 1024, "1024.0 GB"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(UpdateDialog::_format_size(value), text) << value;
}

// Joins the dialog to a real controller and a local HTTPS service. Members are built in the order
// written and destroyed in reverse, so the dialog and the spy are gone before the harness whose
// controller they point to. The dialog knows no offer until a test calls present().
class UpdateDialogTest : public ::testing::Test {
 protected:
  UpdateDialogTest() {
    service.offer_update("1.3", installer, INSTALLER_PATH);
    service.version["changelog"] = "Faster synchronisation.";
    service.version["release_date"] = "2025-01-02";
    h->set_language("en");
  }

  // Reads service.version afresh at each call, so a test that wants another changelog or checksum
  // in the offer must change the version first.
  UpdateInfo offer() const { return UpdateInfo::from_payload(service.version); }
  QString qtext(const char* key) const { return util::qstr(h->text(key)); }
  // The installer answers only after `delay`, so that a download is still running meanwhile.
  void slow_installer(std::chrono::milliseconds delay) {
    service.route(INSTALLER_PATH, [this, delay](const HttpRequest&) {
      HttpResponse response = file_response(installer);
      response.delay = delay;
      return response;
    });
  }
  // QAbstractButton::click() does nothing on a disabled button, so a press takes effect only where
  // a user's click would.
  void press_update() const { dialog.action_button->click(); }
  // The dialog empties its reference once a download has ended, so the reference is tested before
  // done() is asked of it.
  bool download_running() const { return dialog._download_task && !dialog._download_task.done(); }

  // 300000 bytes divided by 1024 are 292.97, which the dialog shows as 293.0 KB.
  QByteArray installer = QByteArray(300'000, 'q');
  ServiceStandin service{HttpTestServer::Scheme::Https};
  ControllerHarness h{false, ControllerOptions{trusting_test_ca()}};
  UpdateDialog dialog{h.controller.get()};
  // Counts from the construction of the fixture and is not reset, so the tests compare running
  // totals over their whole length.
  QSignalSpy exits{h.controller.get(), &AppController::request_exit};
};

TEST_F(UpdateDialogTest, PresentingAnOfferFillsAndShowsTheDialog) {
  EXPECT_EQ(dialog.minimumSize(), QSize(500, 360));
  EXPECT_EQ(dialog.maximumSize(), QSize(500, 360));
  EXPECT_TRUE(dialog.isModal());
  EXPECT_FALSE(dialog.isVisible());
  press_update();
  spin_for(20ms);
  EXPECT_FALSE(dialog._download_task) << "nothing to download before an offer";

  dialog.present(offer());
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_EQ(dialog.windowTitle(), qtext("update.title"));
  EXPECT_EQ(dialog.summary_label->text(),
            "<div style=\"line-height:1.8;\"><div><b>" + qtext("update.optional") +
                "</b></div><div>Current version: 1.2</div><div>Latest version: 1.3</div><div>Release date: 2025-01-02"
                "</div><div>Size: 293.0 KB</div></div>");
  EXPECT_EQ(dialog.changelog_title->text(), qtext("update.changelog"));
  EXPECT_EQ(dialog.changelog_label->text(), "Faster synchronisation.");
  EXPECT_EQ(dialog.action_button->text(), qtext("update.button.update"));
  EXPECT_EQ(dialog.secondary_button->text(), qtext("update.button.later"));
  EXPECT_TRUE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint));
  EXPECT_TRUE(dialog.progress_bar->isHidden());

  UpdateInfo bare = offer();
  bare.required = true;
  bare.changelog.clear();
  bare.release_date.clear();
  bare.file_size = 0;
  dialog.present(bare);
  // Qt hides a window when its flags are changed, so taking the close button from a visible dialog
  // needs another show; this check would catch its absence.
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.summary_label->text().contains("<b>" + qtext("update.required") + "</b>"));
  EXPECT_TRUE(dialog.summary_label->text().contains("<div>Release date: -</div><div>Size: -</div>"));
  EXPECT_EQ(dialog.changelog_label->text(), qtext("update.empty_changelog"));
  EXPECT_EQ(dialog.secondary_button->text(), qtext("update.button.exit"));
  EXPECT_FALSE(dialog.windowFlags().testFlag(Qt::WindowCloseButtonHint)) << "no close button on a required offer";
  EXPECT_EQ(exits.count(), 0);
}

// Calls the progress step directly, with no download behind it. 50 of 200 gives 25 percent; 300 of
// 200 is held at 100, while the label still tells the 300 B received. An unknown total is passed
// as 0: the bar's maximum becomes 0, which Qt draws as a busy bar, and the label has a question
// mark and 0 percent.
TEST_F(UpdateDialogTest, ProgressIsAPercentageOrABusyBar) {
  dialog.present(offer());
  struct Case {
    std::int64_t downloaded;
    std::int64_t total;
    int maximum;
    // In the last row the bar comes from 100, which a range of 0 to 0 cannot hold, so Qt resets it
    // to one below the minimum, -1.
    int value;
    const char* label;
  };
  const Case cases[] = {
      {50, 200, 100, 25, "Downloading… 50 B of 200 B (25%)"},
      {300, 200, 100, 100, "Downloading… 300 B of 200 B (100%)"},
      {2048, 0, 0, -1, "Downloading… 2.0 KB of ? (0%)"},  // busy: the bar itself resets its value
  };
  for (const Case& c : cases) {
    dialog._update_progress(c.downloaded, c.total);
    EXPECT_TRUE(dialog.progress_bar->isVisible());
    EXPECT_EQ(dialog.progress_bar->maximum(), c.maximum) << c.label;
    EXPECT_EQ(dialog.progress_bar->value(), c.value) << c.label;
    EXPECT_EQ(dialog.progress_label->text(), QString::fromUtf8(c.label));
  }
}

// The same button has two jobs. The first press downloads and leaves the file's path in
// downloaded_path; the second finds that path, starts the file and makes the controller emit
// request_exit. During an optional download both buttons are disabled, and afterwards both are
// enabled again.
TEST_F(UpdateDialogTest, TheInstallerIsDownloadedThenStartedAndTheProgramAsksToEnd) {
  service.server().clear_requests();
  dialog.present(offer());
  std::vector<int> values;
  QObject::connect(dialog.progress_bar, &QProgressBar::valueChanged, [&](int value) { values.push_back(value); });
  press_update();
  ASSERT_TRUE(spin_until([&] { return download_running(); }));
  EXPECT_FALSE(dialog.action_button->isEnabled());
  EXPECT_FALSE(dialog.secondary_button->isEnabled()) << "Later waits for an optional download";
  ASSERT_TRUE(spin_until([&] { return !download_running(); }, 30s));

  ASSERT_TRUE(dialog.downloaded_path.has_value());
  const fs::path installer_file = *dialog.downloaded_path;
  EXPECT_EQ(fs::file_size(installer_file), static_cast<std::uintmax_t>(installer.size()));
  // A bar that went straight to its end would emit one or two values; a third shows that it moved
  // in between.
  EXPECT_GT(values.size(), 2u) << "progress along the way";
  EXPECT_EQ(dialog.progress_bar->value(), 100);
  EXPECT_EQ(dialog.progress_label->text(), util::qstr(h->text("update.status.ready", {{"path", installer_file}})));
  EXPECT_EQ(dialog.action_button->text(), qtext("update.button.install"));
  EXPECT_TRUE(dialog.action_button->isEnabled());
  EXPECT_TRUE(dialog.secondary_button->isEnabled());
  EXPECT_FALSE(dialog._download_task);

  press_update();
  ASSERT_TRUE(spin_until([&] { return exits.count() == 1; }));
  EXPECT_EQ(h.files->started, std::vector<fs::path>{installer_file});
  EXPECT_EQ(service.requests_to(INSTALLER_PATH).size(), 1u) << "installed without a second download";
}

// A finished download may still change while the dialog waits, so the file is checked again when
// the install button is pressed. A mismatch forgets the path and gives the button its update text
// back, which makes the next press a download.
TEST_F(UpdateDialogTest, AnInstallerChangedOnDiskIsNotStarted) {
  dialog.present(offer());
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value(); }, 30s));
  // Appends eight bytes to the finished file, so its content no longer matches the offer. The
  // temporary stream is destroyed at the end of the statement, which writes and closes the file
  // before the press below.
  std::ofstream(*dialog.downloaded_path, std::ios::binary | std::ios::app) << "tampered";

  press_update();
  ASSERT_TRUE(spin_until([&] { return !dialog.downloaded_path.has_value(); }));
  spin_for(20ms);
  EXPECT_TRUE(h.files->started.empty());
  EXPECT_EQ(exits.count(), 0);
  EXPECT_EQ(dialog.progress_label->text(), qtext("update.status.verify_failed"));
  EXPECT_EQ(dialog.action_button->text(), qtext("update.button.update"));
  EXPECT_TRUE(dialog.action_button->isEnabled());

  press_update();  // downloads afresh
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value(); }, 30s));
  EXPECT_EQ(service.requests_to(INSTALLER_PATH).size(), 2u);
}

// A refused start (a declined elevation prompt) is told in the dialog, which stays ready to try
// again or to be closed; nothing reaches the handler of unhandled failures.
TEST_F(UpdateDialogTest, ARefusedInstallerStartIsShownAndMayBeRetriedOrLeft) {
  std::vector<std::string> reported;
  async::set_unhandled_hook([&](std::exception_ptr error) { reported.push_back(failure_text(error)); });
  dialog.present(offer());
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value(); }, 30s));
  // A failure set here makes the harness refuse to start files. The text ends in a terminal escape
  // sequence that the expected status below lacks, so the sequence has to be stripped before the
  // details are shown.
  h.files->failure = "The operation was canceled by the user.\x1b[0m";
  press_update();
  const QString shown = util::qstr(h->text("update.status.launch_failed", {{"details", "The operation was canceled by the user."}}));
  // Also ends on a reported failure, so one that takes the wrong way is told at once instead of
  // after a timeout.
  ASSERT_TRUE(spin_until([&] { return dialog.progress_label->text() == shown || !reported.empty(); }));
  spin_for(50ms);
  EXPECT_EQ(dialog.progress_label->text(), shown);
  EXPECT_TRUE(dialog.progress_label->isVisible());
  // GoogleTest evaluates the streamed part only when the check fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(reported.empty()) << reported.front();
  EXPECT_EQ(exits.count(), 0);
  EXPECT_TRUE(dialog.isVisible());
  EXPECT_TRUE(dialog.action_button->isEnabled());
  EXPECT_EQ(dialog.action_button->text(), qtext("update.button.install"));
  EXPECT_TRUE(dialog.secondary_button->isEnabled());

  h.files->failure.clear();
  press_update();
  ASSERT_TRUE(spin_until([&] { return exits.count() == 1; }));
  EXPECT_EQ(h.files->started.size(), 1u);

  // Or the user leaves it: Later closes the dialog.
  dialog.present(offer());
  // Presenting again has forgotten the first installer, so this press downloads and the one after
  // the wait tries to start.
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value(); }, 30s));
  h.files->failure = "refused";
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.progress_label->text().endsWith("refused"); }));
  dialog.secondary_button->click();
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_EQ(exits.count(), 1);
  EXPECT_TRUE(reported.empty());
  // The hook refers to the local list, so it is removed before that list goes away.
  async::set_unhandled_hook({});
}

// Each row starts from a good offer, breaks one thing and presses the button. Both failures leave
// the dialog in the same state: no installer, a message, the bar visible at 0, and both buttons
// ready for another try.
TEST_F(UpdateDialogTest, AFailedDownloadShowsItsMessageAndMayBeRepeated) {
  struct Case {
    const char* name;
    // Runs after the good offer is set up and before offer() reads it, so that a changed checksum
    // reaches the dialog.
    std::function<void()> break_it;
    std::string message;
  };
  const Case cases[] = {
      {"server error",
       [&] { service.fail_next(INSTALLER_PATH, 1, HttpResponse{503, {}, "busy"}); },
       ""},  // the transfer's own words
      {"checksum", [&] { service.version["checksum"] = std::string(64, 'a'); }, "Checksum verification failed"},
  };
  for (const Case& c : cases) {
    service.offer_update("1.3", installer, INSTALLER_PATH);
    c.break_it();
    dialog.present(offer());
    // Requests add up over the rows, so the wait below looks for a count above this one and not
    // for a fixed number.
    const std::size_t asked = service.requests_to(INSTALLER_PATH).size();
    press_update();
    // The installer was asked for and the download has ended (a fast one may start and end
    // between two looks at it).
    ASSERT_TRUE(spin_until([&] { return service.requests_to(INSTALLER_PATH).size() > asked && !download_running(); }, 30s))
        << c.name;
    EXPECT_FALSE(dialog.downloaded_path.has_value()) << c.name;
    EXPECT_FALSE(dialog.progress_label->text().isEmpty()) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(dialog.progress_label->text(), util::qstr(c.message));
    }
    EXPECT_TRUE(dialog.progress_bar->isVisible()) << c.name;
    EXPECT_EQ(dialog.progress_bar->value(), 0) << c.name;
    EXPECT_EQ(dialog.action_button->text(), qtext("update.button.update")) << c.name;
    EXPECT_TRUE(dialog.action_button->isEnabled()) << c.name;
    EXPECT_TRUE(dialog.secondary_button->isEnabled()) << c.name;
  }

  // Replaces the wrong checksum left by the last row; a good offer must then work in the same
  // dialog.
  service.offer_update("1.3", installer, INSTALLER_PATH);
  dialog.present(offer());
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value(); }, 30s)) << "the next press starts afresh";
}

// Whatever the bar and the status below take, the summary keeps its lines and every line of a
// long changelog can be scrolled to; an empty status takes no room.
TEST_F(UpdateDialogTest, TheWholeChangelogStaysReadableInEveryState) {
  QStringList changes;
  for (int i = 1; i <= 12; ++i) changes << QString("%1. A change of this version described in a few words").arg(i);
  service.version["changelog"] = util::str(changes.join('\n'));
  auto expect_readable = [&](const char* state) {
    SCOPED_TRACE(state);
    spin_for(20ms);
    for (QLabel* label : {dialog.summary_label, dialog.changelog_label, dialog.progress_label}) {
      if (label->isVisible()) {
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "squeezed";
      }
    }
    QWidget* viewport = dialog.content_area->viewport();
    EXPECT_GE(viewport->height(), dialog.changelog_label->fontMetrics().lineSpacing());
    QScrollBar* scroll = dialog.content_area->verticalScrollBar();
    scroll->setValue(scroll->maximum());
    // The bottom edge of the changelog in viewport coordinates, once scrolled to the end. With a
    // viewport of 100 pixels and lines of 16, the edge must lie between 84 and 100: further down
    // the last line is cut, further up a whole line or more of blank space follows it.
    const QPoint end = dialog.changelog_label->mapTo(viewport, QPoint(0, dialog.changelog_label->height()));
    EXPECT_LE(end.y(), viewport->height()) << "the last line can be scrolled into view";
    EXPECT_GE(end.y(), viewport->height() - dialog.changelog_label->fontMetrics().lineSpacing());
    const QWidget* below = dialog.progress_bar->isVisible() ? static_cast<QWidget*>(dialog.progress_bar) : dialog.action_button;
    EXPECT_LT(dialog.content_area->geometry().bottom(), below->geometry().top());
    if (dialog.progress_label->isVisible()) {
      EXPECT_LT(dialog.progress_label->geometry().bottom(), dialog.action_button->geometry().top());
    }
  };

  dialog.present(offer());
  EXPECT_TRUE(dialog.progress_label->isHidden()) << "no status, no room";
  expect_readable("offer");
  const int offer_room = dialog.content_area->height();

  dialog._update_progress(1024, 4096);
  EXPECT_TRUE(dialog.progress_label->isVisible());
  expect_readable("downloading");
  EXPECT_LE(dialog.content_area->height(), offer_room);
  EXPECT_LE(dialog.frameGeometry().height(), dialog.screen()->availableGeometry().height()) << "no taller than the screen";

  // Setting the progress by hand started no task, so this press begins a real download.
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value() && !download_running(); }, 30s));
  expect_readable("ready");

  dialog.present(offer());
  EXPECT_TRUE(dialog.progress_label->isHidden());
  // The readability check left the area scrolled to its end, so a value of 0 comes from present()
  // itself.
  EXPECT_EQ(dialog.content_area->verticalScrollBar()->value(), 0) << "a new offer starts at its top";
}

// A changelog of a few lines is shown whole in every state: the dialog grows below its status
// rather than squeezing the changelog so that its last line is cut.
TEST_F(UpdateDialogTest, AShortChangelogIsNeverCutAfterADownload) {
  service.version["changelog"] =
      "Faster synchronisation.\nClearer error messages when a node cannot be reached.\nThe tray menu follows the "
      "connection.";
  dialog.present(offer());
  EXPECT_EQ(dialog.size(), QSize(500, 360)) << "the offer alone fits the dialog's own size";
  press_update();
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value() && !download_running(); }, 30s));
  spin_for(20ms);
  EXPECT_EQ(dialog.width(), 500);
  EXPECT_EQ(dialog.content_area->verticalScrollBar()->maximum(), 0) << "nothing to scroll to";
  QWidget* viewport = dialog.content_area->viewport();
  const QPoint end = dialog.changelog_label->mapTo(viewport, QPoint(0, dialog.changelog_label->height()));
  EXPECT_LE(end.y(), viewport->height()) << "the last line in view";
  EXPECT_GE(dialog.changelog_label->height(), dialog.changelog_label->heightForWidth(dialog.changelog_label->width()));

  dialog.present(offer());
  EXPECT_EQ(dialog.size(), QSize(500, 360)) << "back to its own size with the next offer";
}

TEST_F(UpdateDialogTest, LaterOrClosingCancelsAnOptionalDownload) {
  slow_installer(3s);
  const std::pair<const char*, std::function<void()>> leaves[] = {
      // Later is usable during an optional download once the offer is presented anew.
      {"Later", [&] {
         dialog.present(offer());
         dialog.secondary_button->click();
       }},
      {"close", [&] { dialog.close(); }},
      {"Escape", [&] { QTest::keyClick(&dialog, Qt::Key_Escape); }},
  };
  for (const auto& [name, leave] : leaves) {
    dialog.present(offer());
    press_update();
    ASSERT_TRUE(spin_until([&] { return download_running(); })) << name;
    // Keeps a reference of its own, because the dialog clears its member when the task ends and
    // could then no longer tell whether it was cancelled.
    const async::TaskRef download = dialog._download_task;
    leave();
    ASSERT_TRUE(spin_until([&] { return download.done(); })) << name;
    EXPECT_TRUE(download.cancelled()) << name;
    EXPECT_FALSE(dialog.isVisible()) << name;
    EXPECT_FALSE(dialog._download_task) << name;
    EXPECT_EQ(dialog.progress_bar->value(), 0) << name;
    EXPECT_EQ(dialog.progress_label->text(), "") << name;
    EXPECT_TRUE(dialog.action_button->isEnabled()) << name;
    EXPECT_TRUE(dialog.secondary_button->isEnabled()) << name;
  }
  EXPECT_EQ(exits.count(), 0);
}

// For a required offer, leaving means ending the program: the Exit button gives two requests, then
// close and Escape one each, 2 + 1 + 1 = 4. The download goes on behind the closed dialog, and its
// path still arrives after the last close.
TEST_F(UpdateDialogTest, LeavingARequiredOfferEndsTheProgramAndKeepsTheDownload) {
  slow_installer(1s);
  UpdateInfo required = offer();
  required.required = true;
  dialog.present(required);
  press_update();
  ASSERT_TRUE(spin_until([&] { return download_running(); }));
  EXPECT_TRUE(dialog.secondary_button->isEnabled()) << "Exit stays usable";

  dialog.secondary_button->click();
  EXPECT_EQ(exits.count(), 2) << "Exit asks, and so does the close it makes";
  EXPECT_FALSE(dialog.isVisible());
  EXPECT_TRUE(download_running()) << "the download is not cancelled";

  dialog.present(required);
  dialog.close();
  EXPECT_EQ(exits.count(), 3);
  dialog.present(required);
  QTest::keyClick(&dialog, Qt::Key_Escape);
  EXPECT_EQ(exits.count(), 4) << "Escape is a way of closing too";
  ASSERT_TRUE(spin_until([&] { return dialog.downloaded_path.has_value(); }, 30s));
}

// present() resets what the user sees, not the running task. The button is enabled again, but a
// press finds the task and is ignored, and when the download ends it puts its own result over the
// reset texts. Presenting after the end, by contrast, clears the path.
TEST_F(UpdateDialogTest, ANewOfferWhileDownloadingResetsTheTextsButNotTheDownload) {
  slow_installer(700ms);
  dialog.present(offer());
  press_update();
  ASSERT_TRUE(spin_until([&] { return download_running(); }));
  const async::TaskRef download = dialog._download_task;

  dialog.present(offer());
  EXPECT_TRUE(dialog.progress_bar->isHidden());
  EXPECT_TRUE(dialog.action_button->isEnabled());
  press_update();
  spin_for(50ms);
  EXPECT_EQ(dialog._download_task, download) << "a second press is ignored while it runs";
  ASSERT_TRUE(spin_until([&] { return download.done(); }, 30s));
  EXPECT_TRUE(dialog.downloaded_path.has_value());
  EXPECT_EQ(dialog.action_button->text(), qtext("update.button.install"));
  EXPECT_TRUE(dialog.progress_bar->isVisible());
  EXPECT_EQ(service.requests_to(INSTALLER_PATH).size(), 1u);

  dialog.present(offer());
  EXPECT_FALSE(dialog.downloaded_path.has_value()) << "a new presentation forgets the installer";
  EXPECT_EQ(dialog.action_button->text(), qtext("update.button.update"));
}

}  // namespace
