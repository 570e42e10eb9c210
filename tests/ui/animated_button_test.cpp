/*
 * Checks the button's bounce, an animation that shrinks the geometry about its centre and then
 * restores it, and the callback that accompanies each geometry change. Most tests fetch the
 * running animation group from the button's children and set its time by hand, which applies the
 * geometry at once without an event loop. Two instants matter: at 52 ms the button is at its
 * smallest, and at 134 ms it is back and the group has stopped.
 */
#include "quorvane/ui/widgets/animated_button.h"
#include "support/event_loop.h"

#include <QSequentialAnimationGroup>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// Looks for a running group and not just for any group, so a stopped one that is still a child of
// the button is passed over. Returns null when no bounce is under way.
QSequentialAnimationGroup* running_bounce(AnimatedButton& button) {
  for (auto* group : button.findChildren<QSequentialAnimationGroup*>()) {
    if (group->state() == QAbstractAnimation::Running) return group;
  }
  return nullptr;
}

struct Shrink {
  int width, height;
  double scale;
  int dx, dy;
};

TEST(AnimatedButtonTest, ShrinksByItsInsetsAndReturnsToItsGeometry) {
  // The inset per side is side * (1 - scale) / 2, truncated and then raised to at least 2, for
  // width and height separately. For 74 x 38 at 0.9 the quotients are 3.7 and 1.9, giving 3 and 2.
  const Shrink cases[] = {
      {48, 38, 0.94, 2, 2},   // the quotients 1.44 and 1.14 are lifted to 2
      {176, 176, 0.9, 8, 8},  //
      {74, 38, 0.9, 3, 2},    // width and height apart
      {200, 50, 0.9, 9, 2},   // 1 - 0.9 is just below 0.1: 9.999999999999998 truncates to 9
      {60, 60, 1.0, 2, 2},    // never less than 2 px per side
      {60, 60, 1.5, 2, 2},
  };
  for (const Shrink& c : cases) {
    QWidget host;
    AnimatedButton button(QString(), &host);
    const QRect rect(10, 20, c.width, c.height);
    button.setGeometry(rect);
    button.bounce(c.scale);
    QSequentialAnimationGroup* group = running_bounce(button);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->duration(), 134);
    // The shrinking phase ends here, leaving 82 of the 134 ms for the way back.
    group->setCurrentTime(52);
    EXPECT_EQ(button.geometry(), rect.adjusted(c.dx, c.dy, -c.dx, -c.dy)) << c.width << "x" << c.height << " @" << c.scale;
    group->setCurrentTime(134);
    EXPECT_EQ(button.geometry(), rect);
    EXPECT_EQ(group->state(), QAbstractAnimation::Stopped);
  }
}

TEST(AnimatedButtonTest, FlashIsTheDefaultBounce) {
  QWidget host;
  AnimatedButton button(QStringLiteral("x"), &host);
  button.setGeometry(0, 0, 100, 100);
  button.flash();
  running_bounce(button)->setCurrentTime(52);
  EXPECT_EQ(button.geometry(), QRect(3, 3, 94, 94));  // trunc(100 * 0.06 / 2) = 3
}

TEST(AnimatedButtonTest, AnEmptyGeometryDoesNotAnimate) {
  for (QSize size : {QSize(0, 40), QSize(40, 0)}) {
    QWidget host;
    AnimatedButton button(QString(), &host);
    button.setGeometry(QRect(QPoint(5, 5), size));
    int calls = 0;
    button.set_geometry_change_callback([&] { ++calls; });
    button.bounce(0.9);
    EXPECT_TRUE(button.findChildren<QSequentialAnimationGroup*>().isEmpty());
    // A bounce started in spite of the empty side would change the geometry from the event loop,
    // so the loop gets time to run before the calls are counted.
    spin_for(std::chrono::milliseconds(20));
    EXPECT_EQ(calls, 0);
  }
}

TEST(AnimatedButtonTest, TheCallbackFollowsEveryStepAndEndsAtTheRestingGeometry) {
  QWidget host;
  AnimatedButton button(QString(), &host);
  const QRect rect(16, 16, 176, 176);
  button.setGeometry(rect);
  std::vector<QRect> seen;
  button.set_geometry_change_callback([&] { seen.push_back(button.geometry()); });
  button.bounce(0.9);
  // Real time: the animation timer drives both phases and the group's end.
  ASSERT_TRUE(spin_until([&] { return running_bounce(button) == nullptr; }));
  // At least one call for the shrinking and one for the return; how many come between depends on
  // the timer, so no exact number is expected.
  ASSERT_GE(seen.size(), 2u);
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [&](const QRect& r) { return r.width() < rect.width(); }));
  EXPECT_EQ(seen.back(), rect) << "the last call comes with the geometry restored";
  EXPECT_EQ(button.geometry(), rect);
}

// The callback is fixed when bounce() starts: replacing it during a bounce takes effect with the
// next one.
TEST(AnimatedButtonTest, ABounceKeepsTheCallbackItStartedWith) {
  QWidget host;
  AnimatedButton button(QString(), &host);
  button.setGeometry(0, 0, 80, 80);
  int first = 0, second = 0;
  button.set_geometry_change_callback([&] { ++first; });
  button.bounce();
  button.set_geometry_change_callback([&] { ++second; });
  // Jumping straight to the end still runs both phases, so the callbacks have been made by the
  // time this call returns.
  running_bounce(button)->setCurrentTime(134);
  EXPECT_GT(first, 0);
  EXPECT_EQ(second, 0);
  first = 0;
  button.bounce();
  running_bounce(button)->setCurrentTime(134);
  EXPECT_EQ(first, 0);
  EXPECT_GT(second, 0);

  // An empty function removes the callback; the bounce that follows must run without calling
  // anything.
  button.set_geometry_change_callback({});
  second = 0;
  button.bounce();
  running_bounce(button)->setCurrentTime(134);
  EXPECT_EQ(second, 0);
}

TEST(AnimatedButtonTest, APressDuringABounceStillReturnsToTheFirstGeometry) {
  QWidget host;
  AnimatedButton button(QString(), &host);
  const QRect rect(16, 16, 176, 176);
  button.setGeometry(rect);
  button.bounce(0.9);
  QSequentialAnimationGroup* first = running_bounce(button);
  first->setCurrentTime(52);
  // Guards the premise: the second bounce has to begin while the button is really shrunk, with 8
  // px off each side.
  ASSERT_EQ(button.geometry(), rect.adjusted(8, 8, -8, -8));

  // Taking the current 160 x 160 as the resting size would shrink the button further and leave it
  // too small afterwards.
  button.bounce(0.9);
  QSequentialAnimationGroup* second = running_bounce(button);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  second->setCurrentTime(52);
  EXPECT_EQ(button.geometry(), rect.adjusted(8, 8, -8, -8)) << "shrinks from the resting geometry, not the shrunk one";
  second->setCurrentTime(134);
  EXPECT_EQ(button.geometry(), rect);
  // Longer than a whole bounce of 134 ms, so a first animation still running would have moved the
  // button by now.
  spin_for(std::chrono::milliseconds(200));
  EXPECT_EQ(button.geometry(), rect);
}

}  // namespace
