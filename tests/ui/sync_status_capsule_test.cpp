/*
 * Drives a sync status capsule through its state strings and checks what the user would see:
 * visibility, text, spinner, cursor, width, retry signal and painted pixels. The fixture puts a
 * new capsule in a shown host window for every test, so no state carries over between tests. A
 * test then calls set_state, often several times in a row, because leftovers from the previous
 * state are what the switching checks look for.
 */
#include "quorvane/ui/widgets/sync_status_capsule.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

class SyncStatusCapsuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host.resize(400, 100);
    // The host owns the capsule through Qt's parent link, so nothing here deletes it. It is
    // created before host.show(), which would also show a child that had not been hidden
    // explicitly.
    capsule = new SyncStatusCapsule(&host);
    host.show();
  }

  QWidget host;
  SyncStatusCapsule* capsule;
};

TEST_F(SyncStatusCapsuleTest, StartsHiddenInTheSuccessState) {
  EXPECT_EQ(capsule->objectName(), "syncStatusCapsule");
  EXPECT_FALSE(capsule->isVisible());
  EXPECT_EQ(capsule->state(), "success");
  EXPECT_EQ(capsule->text_label->text(), "");
  EXPECT_FALSE(capsule->spinner->running());
  EXPECT_EQ(capsule->height(), 34);
}

TEST_F(SyncStatusCapsuleTest, ShowsEachFormAndSwitchesBetweenThem) {
  // Both texts are passed whatever the state: the second argument is shown while syncing, the
  // third after a failure.
  capsule->set_state("failed", "Syncing", "Sync failed");
  EXPECT_TRUE(capsule->isVisible());
  EXPECT_EQ(capsule->text_label->text(), "Sync failed");
  EXPECT_TRUE(capsule->refresh_label->isVisible());
  EXPECT_EQ(capsule->refresh_label->text(), "↻");
  EXPECT_FALSE(capsule->spinner->isVisible());
  EXPECT_EQ(capsule->cursor().shape(), Qt::PointingHandCursor);

  capsule->set_state("syncing", "Syncing", "Sync failed");
  EXPECT_EQ(capsule->text_label->text(), "Syncing");
  EXPECT_FALSE(capsule->refresh_label->isVisible());
  EXPECT_TRUE(capsule->spinner->isVisible());
  EXPECT_TRUE(capsule->spinner->running());
  EXPECT_EQ(capsule->cursor().shape(), Qt::ArrowCursor);

  // Repeating the state must replace the text and still leave a single spinner.
  capsule->set_state("syncing", "正在同步", "");
  EXPECT_EQ(capsule->text_label->text(), "正在同步");
  EXPECT_EQ(capsule->findChildren<SpinnerGlyph*>().size(), 1);

  capsule->set_state("failed", "", "Sync failed");
  capsule->set_state("syncing", "Syncing", "");
  EXPECT_FALSE(capsule->refresh_label->isVisible());
  EXPECT_TRUE(capsule->spinner->running());
  EXPECT_EQ(capsule->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(SyncStatusCapsuleTest, EveryOtherStateStopsTheSpinnerAndHides) {
  // State names match exactly, so "Syncing" and "FAILED" count as unknown. Going through "syncing"
  // first makes sure there is a running spinner to stop.
  for (const char* state : {"success", "", "Syncing", "FAILED", "unknown"}) {
    capsule->set_state("syncing", "Syncing", "");
    capsule->set_state(state, "Syncing", "Sync failed");
    EXPECT_FALSE(capsule->isVisible()) << state;
    EXPECT_FALSE(capsule->spinner->running()) << state;
    EXPECT_EQ(capsule->state(), state);
  }
  capsule->set_state("failed", "", "Later text");
  EXPECT_TRUE(capsule->isVisible());
  EXPECT_EQ(capsule->text_label->text(), "Later text");
}

TEST_F(SyncStatusCapsuleTest, TheWidthFollowsTheText) {
  capsule->set_state("failed", "", "Failed");
  const int short_width = capsule->width();
  capsule->set_state("failed", "", "Synchronisation failed, press to retry");
  const int long_width = capsule->width();
  // The long text has 38 characters against 6, so the 32 extra ones need only average a little
  // over 3 pixels each.
  EXPECT_GT(long_width, short_width + 100);
  capsule->set_state("failed", "", "Failed");
  // The width must shrink again, not stay at the widest text so far.
  EXPECT_EQ(capsule->width(), short_width);
  EXPECT_GE(capsule->text_label->width(), capsule->text_label->sizeHint().width()) << "the text is not clipped";
}

TEST_F(SyncStatusCapsuleTest, LeftPressesAnywhereOnAFailedCapsuleAskForARetry) {
  QSignalSpy retry(capsule, &SyncStatusCapsule::retry_requested);
  capsule->set_state("failed", "", "Sync failed");
  press_at(capsule->text_label);
  press_at(capsule->refresh_label);
  EXPECT_EQ(retry.count(), 2) << "every press counts, on the labels too";
  press_at(capsule, Qt::RightButton);
  press_at(capsule, Qt::MiddleButton);
  // The spy's count is cumulative, so staying at 2 means the right and middle presses added
  // nothing.
  EXPECT_EQ(retry.count(), 2);
  capsule->set_state("syncing", "Syncing", "");
  press_at(capsule->text_label);
  EXPECT_EQ(retry.count(), 2);
  EXPECT_EQ(capsule->state(), "syncing");
}

TEST_F(SyncStatusCapsuleTest, PaintsAGreyPill) {
  capsule->set_state("failed", "", "Sync failed");
  const QImage image = rendered(capsule);
  // Mid-width keeps clear of the rounded ends, and row 3 lies inside the border drawn on row 0.
  EXPECT_EQ(image.pixelColor(image.width() / 2, 3).name(), "#f3f4f6") << "fill";
  EXPECT_EQ(image.pixelColor(image.width() / 2, 0).name(), "#d1d5db") << "border";
  EXPECT_EQ(image.pixelColor(0, 0), host.palette().color(QPalette::Window)) << "the rounded corner shows the parent";
}

}  // namespace
