/*
 * Checks the painted symbols by rendering them into an image and reading single pixels, each
 * chosen from the symbol's geometry so that it lies well on a stroke or well off it. Other tests
 * cover behaviour: mouse presses have to pass through a symbol to the button below it, and the
 * spinner has to turn, stop and resume with its timer. Those need a shown host and, for the
 * spinner, a running event loop.
 */
#include "quorvane/ui/widgets/glyphs.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;

namespace {

// The size is fixed before rendering because the symbols scale with their widget; the image has
// the same size, so widget coordinates are pixel coordinates.
QImage paint(QWidget& glyph, QSize size) {
  glyph.setFixedSize(size);
  QImage image(size, QImage::Format_ARGB32);
  image.fill(Qt::white);
  glyph.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);  // the symbol alone, on white
  return image;
}

// The name has the form #rrggbb without alpha, so colours compare as plain strings.
QString at(const QImage& image, int x, int y) { return image.pixelColor(x, y).name(); }

const QString WHITE = QStringLiteral("#ffffff");

TEST(PowerGlyphTest, DrawsTheOpenCircleAndTheStrokeThroughTheTopGap) {
  PowerGlyph glyph;
  const QString ink = QStringLiteral("#111827");
  EXPECT_EQ(glyph.color().name(), ink);
  // 80 x 80: moved up 3.2, circle centre (40, 41.6) radius 20, stroke x = 40 from y 16.8 to 31.8.
  QImage image = paint(glyph, QSize(80, 80));
  EXPECT_EQ(at(image, 40, 24), ink) << "the stroke";
  EXPECT_EQ(at(image, 20, 41), ink) << "left of the circle";
  // The circle's lowest point is 41.6 + 20 = 61.6, which falls in pixel row 61.
  EXPECT_EQ(at(image, 40, 61), ink) << "bottom of the circle";
  // At 30 degrees the circle passes x = 40 + 20 * cos 30 = 57.3 and y = 41.6 - 20 * sin 30 = 31.6;
  // at 70 degrees it would pass about (46.8, 22.8), close to the pixel checked next.
  EXPECT_EQ(at(image, 57, 31), ink) << "30 degrees, beside the gap";
  EXPECT_EQ(at(image, 47, 23), WHITE) << "70 degrees lies in the gap";
  EXPECT_EQ(at(image, 40, 41), WHITE) << "the centre stays empty";
  EXPECT_EQ(at(image, 40, 12), WHITE) << "nothing above the stroke";
}

TEST(PowerGlyphTest, FollowsTheShorterSideAndCentresHorizontally) {
  PowerGlyph glyph;
  // 160 x 80: size 80, so the same symbol as above, moved right by 40.
  QImage image = paint(glyph, QSize(160, 80));
  const QString ink = QStringLiteral("#111827");
  // The same points as in the square case with 40 added to x: the stroke moves from 40 to 80 and
  // the circle's left edge from 20 to 60.
  EXPECT_EQ(at(image, 80, 24), ink);
  EXPECT_EQ(at(image, 60, 41), ink);
  EXPECT_EQ(at(image, 40, 41), WHITE);
}

TEST(PowerGlyphTest, SetColorTakesAColourOrAName) {
  PowerGlyph glyph;
  glyph.set_color(QStringLiteral("#ff0000"));
  EXPECT_EQ(at(paint(glyph, QSize(80, 80)), 40, 24), QStringLiteral("#ff0000"));
  glyph.set_color(QStringLiteral("#008000"));
  EXPECT_EQ(at(paint(glyph, QSize(80, 80)), 40, 24), QStringLiteral("#008000"));
}

TEST(MenuGlyphTest, DrawsThreeBars) {
  MenuGlyph glyph;
  // 48 x 38: bars from x 12 to 35 at y 9, 19 and 28.
  QImage image = paint(glyph, QSize(48, 38));
  const QString ink = QStringLiteral("#1f2937");
  for (int y : {9, 19, 28}) {
    EXPECT_EQ(at(image, 24, y), ink) << y;
    EXPECT_EQ(at(image, 6, y), WHITE) << y;
  }
  // Rows 14 and 24 lie between the bars, so this fails if the bars grow thick enough to merge.
  EXPECT_EQ(at(image, 24, 14), WHITE);
  EXPECT_EQ(at(image, 24, 24), WHITE);
}

TEST(GlyphsTest, PressesReachTheButtonBeneath) {
  QWidget host;
  auto* button = new QPushButton(&host);
  button->setGeometry(0, 0, 80, 80);
  auto* layout = new QVBoxLayout(button);
  layout->setContentsMargins(0, 0, 0, 0);
  QWidget* glyphs[] = {new PowerGlyph(button), new MenuGlyph(button), new SpinnerGlyph(button)};
  // The vertical layout gives each symbol its own strip of the button, so each click below lands
  // on a different one.
  for (QWidget* glyph : glyphs) layout->addWidget(glyph);
  QSignalSpy clicked(button, &QPushButton::clicked);
  host.show();
  for (QWidget* glyph : glyphs) click_at(glyph);
  EXPECT_EQ(clicked.count(), 3);
}

TEST(SpinnerGlyphTest, TurnsWhileRunningAndResumesWhereItStopped) {
  QWidget host;
  auto* spinner = new SpinnerGlyph(&host);
  host.show();
  EXPECT_EQ(spinner->size(), QSize(18, 18));
  EXPECT_TRUE(spinner->isVisible()) << "shown, still, until started or stopped";
  EXPECT_FALSE(spinner->running());

  spinner->start();
  auto* timer = spinner->findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 45);
  // Restarting an active QTimer gives it a new id, so an unchanged id shows that the second
  // start() left the timer alone.
  const int id = timer->timerId();
  spinner->start();
  EXPECT_EQ(timer->timerId(), id) << "a second start keeps the timer's phase";

  // 56 is two steps of 28 degrees, enough to show that the turning repeats.
  ASSERT_TRUE(spin_until([&] { return spinner->angle() >= 56; }));
  spinner->stop();
  const int stopped_at = spinner->angle();
  EXPECT_EQ(stopped_at % 28, 0);
  EXPECT_FALSE(spinner->isVisible());
  EXPECT_FALSE(spinner->running());
  // More than two intervals of 45 ms, so a timer still running would have moved the angle.
  spin_for(std::chrono::milliseconds(100));
  EXPECT_EQ(spinner->angle(), stopped_at);

  spinner->start();
  EXPECT_TRUE(spinner->isVisible());
  EXPECT_EQ(spinner->angle(), stopped_at);
  ASSERT_TRUE(spin_until([&] { return spinner->angle() != stopped_at; }));
  // One step further, wrapped at a full turn: from 336 the next angle would be 364 - 360 = 4.
  EXPECT_EQ(spinner->angle(), (stopped_at + 28) % 360);
}

TEST(SpinnerGlyphTest, TheArcLeavesItsGapWhereTheAngleSays) {
  SpinnerGlyph spinner;
  QImage image(18, 18, QImage::Format_ARGB32);
  image.fill(Qt::white);
  spinner.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  // Angle 0: the arc runs from 3 o'clock through 12, 9 and 6 to 280 degrees; the gap is at 4-5 o'clock.
  const QString blue = QStringLiteral("#2563eb");
  EXPECT_EQ(at(image, 9, 3), blue) << "top";
  EXPECT_EQ(at(image, 3, 9), blue) << "left";
  // Seen from the centre this pixel lies at about 315 degrees, near the middle of the gap from 280
  // to 360.
  EXPECT_NE(at(image, 13, 13), blue) << "the gap";
}

}  // namespace
