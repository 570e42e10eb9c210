/*
 * Checks a two-option switch whose thumb lies under the chosen half, through clicks, set_value,
 * changes of direction, resizing and painting. A click on the other half changes the value and the
 * text colours at once, emits changed and starts a slide; set_value emits nothing and moves the
 * thumb immediately unless asked to animate. The slide tests take the animation out of the toggle
 * and set its time by hand, so they need not wait for it.
 */
#include "quorvane/ui/widgets/segmented_toggle.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The halves of a 224 by 62 toggle, named after places on the screen and not after values: right
// to left, left_button lies at RIGHT.
const QRect LEFT(0, 0, 112, 62);
const QRect RIGHT(112, 0, 112, 62);

// Takes what stands between the first "color: " and the next semicolon, so "color: #64748b;
// border: none" gives #64748b. A property such as background-color placed earlier in the sheet
// would match first.
QString text_color(QPushButton* button) { return button->styleSheet().section("color: ", 1).section(';', 0, 0); }

class SegmentedToggleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    toggle = new SegmentedToggle("rules", "global", &host);
    toggle->set_labels("Rules", "Global");
    host.show();
  }

  // Looks the animation up by type among the toggle's children. It has to exist from the start,
  // since SetValueMovesWithoutReporting asks for its state before any slide has run.
  QPropertyAnimation* slide() const { return toggle->findChild<QPropertyAnimation*>(); }
  void expect_selected(bool left) const {
    EXPECT_EQ(toggle->left_button->isChecked(), left);
    EXPECT_EQ(toggle->right_button->isChecked(), !left);
    EXPECT_EQ(text_color(toggle->left_button), left ? "#0f172a" : "#64748b");
    EXPECT_EQ(text_color(toggle->right_button), left ? "#64748b" : "#0f172a");
  }

  QWidget host;
  SegmentedToggle* toggle;
};

TEST(SegmentedToggleNewTest, StartsOnTheLeftWithoutTexts) {
  // Neither shown nor given a parent: the geometry checked here has to be in place after
  // construction alone.
  SegmentedToggle toggle("proxy", "tun");
  EXPECT_EQ(toggle.size(), QSize(224, 62));
  EXPECT_EQ(toggle.current_value, "proxy");
  EXPECT_EQ(toggle.thumb->geometry(), LEFT);
  EXPECT_EQ(toggle.track->geometry(), QRect(0, 0, 224, 62));
  EXPECT_TRUE(toggle.left_button->isChecked());
  EXPECT_FALSE(toggle.right_button->isChecked());
  EXPECT_EQ(toggle.left_button->text(), "");
  EXPECT_EQ(toggle.right_button->text(), "");
}

// Right to left, the layout mirrors the two halves: the thumb stays under the selected value's
// button, also across a change of direction.
TEST(SegmentedToggleDirectionTest, TheThumbFollowsTheMirroredButtons) {
  QWidget host;
  auto* toggle = new SegmentedToggle("proxy", "tun", &host);
  host.setLayoutDirection(Qt::RightToLeft);
  host.show();
  EXPECT_EQ(toggle->left_button->geometry(), RIGHT);
  EXPECT_EQ(toggle->thumb->geometry(), RIGHT);
  toggle->set_value("tun");
  // The second value's button now lies on the left. The move is not animated, so its result can be
  // read at once.
  EXPECT_EQ(toggle->thumb->geometry(), LEFT);
  host.setLayoutDirection(Qt::LeftToRight);
  EXPECT_EQ(toggle->thumb->geometry(), RIGHT);
}

TEST_F(SegmentedToggleTest, AClickOnTheOtherHalfSlidesThereAndReports) {
  QSignalSpy changed(toggle, &SegmentedToggle::changed);
  click_at(toggle->right_button);
  ASSERT_EQ(changed.count(), 1);
  EXPECT_EQ(changed[0][0].toString(), "global");
  EXPECT_EQ(toggle->current_value, "global");
  expect_selected(false);  // the colours change at once

  QPropertyAnimation* animation = slide();
  ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
  EXPECT_EQ(animation->duration(), 240);
  EXPECT_EQ(animation->easingCurve().type(), QEasingCurve::OutCubic);
  // Jumps to half time without waiting. Out-cubic gives 1 - 0.5³ = 0.875 there, which puts the
  // thumb near 0.875 × 112 = 98, between the two limits below.
  animation->setCurrentTime(120);
  EXPECT_GT(toggle->thumb->x(), 56) << "out-cubic: past the middle at half time";
  EXPECT_LT(toggle->thumb->x(), 112);
  animation->setCurrentTime(240);
  EXPECT_EQ(toggle->thumb->geometry(), RIGHT);
}

TEST_F(SegmentedToggleTest, AClickOnTheSelectedHalfChangesNothing) {
  QSignalSpy changed(toggle, &SegmentedToggle::changed);
  click_at(toggle->left_button);
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(toggle->current_value, "rules");
  expect_selected(true);
  EXPECT_EQ(toggle->thumb->geometry(), LEFT);
}

TEST_F(SegmentedToggleTest, AClickBackDuringASlideTurnsTheThumbWhereItIs) {
  QSignalSpy changed(toggle, &SegmentedToggle::changed);
  click_at(toggle->right_button);
  // A quarter of the time is 1 - 0.75³ = 0.58 of the way, so the thumb stands clearly between the
  // halves, at about 65.
  slide()->setCurrentTime(60);
  const QRect midway = toggle->thumb->geometry();
  click_at(toggle->right_button);
  EXPECT_EQ(changed.count(), 1) << "the half just chosen: the slide runs on";
  EXPECT_EQ(slide()->state(), QAbstractAnimation::Running);
  click_at(toggle->left_button);
  ASSERT_EQ(changed.count(), 2);
  EXPECT_EQ(changed[1][0].toString(), "rules");
  // The way back begins where the thumb is, not at the right end, so it does not jump when the
  // direction turns.
  EXPECT_EQ(slide()->startValue().toRect(), midway);
  EXPECT_EQ(slide()->endValue().toRect(), LEFT);
  expect_selected(true);
}

TEST_F(SegmentedToggleTest, SetValueMovesWithoutReporting) {
  QSignalSpy changed(toggle, &SegmentedToggle::changed);
  // A value that is neither of the two is ignored, and case counts: GLOBAL is not global. Even
  // with animation asked for, no slide starts.
  for (const char* other : {"", "GLOBAL", "tun"}) {
    toggle->set_value(other, true);
    EXPECT_EQ(toggle->current_value, "rules") << other;
    EXPECT_EQ(slide()->state(), QAbstractAnimation::Stopped);
  }
  toggle->set_value("global");
  EXPECT_EQ(toggle->thumb->geometry(), RIGHT);
  expect_selected(false);
  toggle->set_value("rules", true);
  EXPECT_EQ(slide()->state(), QAbstractAnimation::Running);
  // Called while the slide to the left is under way. If that slide went on, it would carry the
  // thumb away from the half just set.
  toggle->set_value("global");
  EXPECT_EQ(slide()->state(), QAbstractAnimation::Stopped) << "an immediate move cuts the slide short";
  EXPECT_EQ(toggle->thumb->geometry(), RIGHT);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(SegmentedToggleTest, AResizeSnapsTrackAndThumb) {
  toggle->set_value("global");
  toggle->set_value("rules", true);
  // Resized in the middle of a slide, whose end was worked out for the old width; the thumb goes
  // straight to its resting place in the new one. 225 splits into 112 and 113.
  toggle->setFixedSize(225, 62);
  EXPECT_EQ(toggle->track->geometry(), QRect(0, 0, 225, 62));
  EXPECT_EQ(toggle->thumb->geometry(), QRect(0, 0, 112, 62));
  EXPECT_EQ(slide()->state(), QAbstractAnimation::Stopped);
  toggle->set_value("global");
  EXPECT_EQ(toggle->thumb->geometry(), QRect(112, 0, 113, 62)) << "the right half takes the odd pixel";
}

TEST_F(SegmentedToggleTest, PaintsTheThumbUnderTheSelectedHalf) {
  const QImage image = rendered(toggle);
  // Both samples lie 20 px in from an outer edge at half height, one in each half.
  const QColor thumb = image.pixelColor(20, 31);
  const QColor track = image.pixelColor(204, 31);
  EXPECT_GT(thumb.blue() - thumb.red(), 60) << thumb.name().toStdString();
  EXPECT_LT(std::abs(track.blue() - track.red()), 20) << track.name().toStdString();
}

}  // namespace

namespace {

// The thumb's glow shows below the toggle too, under the selected half only, and follows it:
// the panel around the toggle has room for it.
TEST(SegmentedToggleGlowTest, TheGlowReachesBelowTheToggleUnderTheThumb) {
  QWidget host;
  host.resize(300, 140);
  host.setStyleSheet("background: #ffffff;");
  auto* toggle = new SegmentedToggle("rules", "global", &host);
  toggle->move(30, 20);
  host.show();
  spin_for(std::chrono::milliseconds(20));
  // Samples the host's picture 4 px below the toggle's lower edge, at x counted from the toggle's
  // left side. Blue minus red is 0 on the white background, so a positive value is glow. The
  // columns 56 and 168 used below are the middles of the two halves.
  auto tint_below = [&](int x) {
    const QColor color = host.grab().toImage().pixelColor(30 + x, 20 + 62 + 4);
    return color.blue() - color.red();
  };
  EXPECT_GT(tint_below(56), 10) << "blue below the selected half";
  EXPECT_LT(tint_below(168), 3) << "nothing below the other half";
  toggle->set_value("global");
  spin_for(std::chrono::milliseconds(20));
  EXPECT_LT(tint_below(56), 3);
  EXPECT_GT(tint_below(168), 10);
}

}  // namespace
