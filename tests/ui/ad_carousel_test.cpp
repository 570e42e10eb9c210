/*
 * Checks the ad strip from the outside: each test hands a list of JSON ad records to set_ads and
 * then reads the strip's public stack, timer and visibility. Rotation is driven by invoking the
 * timer's timeout signal by hand, so no test waits for an ad's seconds to pass. The fixture shows
 * the strip at a fixed 550 px before every test, because the height, the picture's size and the
 * delivery of clicks depend on a shown widget of known width.
 */
#include "quorvane/ui/widgets/ad_carousel.h"
#include "support/event_loop.h"
#include "support/widget_input.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <climits>
#include <fstream>

using namespace quorvane;
using namespace quorvane::testing;
using nlohmann::ordered_json;

namespace {

// Builds one ad record with a full set of keys. A nullptr argument becomes JSON null, which lets a
// test tell a null title from an empty one, and a null display time from 0.
ordered_json ad(const std::string& id, ordered_json title = "", ordered_json display_seconds = nullptr,
                ordered_json cache_file = nullptr) {
  // The library reads a braced list as an object when each element is a pair whose first part is a
  // string, so this yields one object and not an array of arrays.
  return ordered_json{{"id", id},
                      {"image_url", "https://ads.invalid/" + id + ".png"},
                      {"target_url", "https://ads.invalid/" + id},
                      {"title", title},
                      {"enabled", true},
                      {"sort_order", 0},
                      {"display_seconds", display_seconds},
                      {"click_count", nullptr},
                      {"last_clicked_at", nullptr},
                      {"cache_file", cache_file},
                      {"image_failed", false}};
}

// The page must exist: the stack returns null for an index out of range, and findChild would then
// be called on null.
QLabel* label_of(AdCarousel& strip, int page) { return strip.stack->widget(page)->findChild<QLabel*>(); }

// Runs the rotation timer's time-out as if the shown ad's time had passed.
void time_out(AdCarousel& strip) { QMetaObject::invokeMethod(strip.timer, "timeout"); }

// The strip is declared after the temporary folder and so is destroyed before it, while the folder
// still exists.
class AdCarouselTest : public ::testing::Test {
 protected:
  void SetUp() override {
    strip.setFixedWidth(550);
    strip.show();
  }

  // Only composes a path inside the temporary folder and creates nothing, so a name that no test
  // writes stands for a missing file.
  std::string file(const std::string& name) const { return (temp.path() + "/" + QString::fromStdString(name)).toStdString(); }

  QTemporaryDir temp;
  AdCarousel strip;
};

TEST(AdCarouselHeightTest, FollowsTheWidthAtTheAspectRatio) {
  // The heights fit width * 50 / 320 with a floor of 50 and halves rounded to the even number: 336
  // gives 52.5 and becomes 52, 368 gives 57.5 and becomes 58, 550 gives 85.94 and becomes 86. At
  // 200 the ratio gives 31.25, so the floor applies.
  const std::pair<int, int> cases[] = {{200, 50}, {320, 50}, {336, 52}, {368, 58}, {550, 86}, {640, 100}};
  for (auto [width, height] : cases) {
    AdCarousel strip;
    strip.setFixedWidth(width);
    strip.show();
    EXPECT_EQ(strip.height(), height) << width;
  }
  // The strip is already shown and fitted at 550 when the width changes, so a height computed just
  // once would stay at 86.
  AdCarousel strip;
  strip.setFixedWidth(550);
  strip.show();
  strip.setFixedWidth(640);
  EXPECT_EQ(strip.height(), 100) << "a later width change re-fits the height";
}

TEST_F(AdCarouselTest, StartsEmptyAndStill) {
  EXPECT_EQ(strip.stack->count(), 0);
  EXPECT_FALSE(strip.timer->isActive());
  EXPECT_TRUE(strip.isVisible());
}

TEST_F(AdCarouselTest, EachAdBecomesAPageWithItsPictureOrItsText) {
  QImage picture(64, 10, QImage::Format_RGB32);
  picture.fill(Qt::blue);
  ASSERT_TRUE(picture.save(QString::fromStdString(file("ok.png"))));
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before set_ads reads it.
  std::ofstream(file("broken.png")) << "not a picture";

  // One ad for each way to the page's content: a loadable picture, a path with no file, a file
  // that is no picture, an empty path with empty title and id, and nulls throughout. Without a
  // picture the title is shown, and without a title the id.
  strip.set_ads({ad("a1", "With picture", nullptr, file("ok.png")), ad("a2", "Missing file", nullptr, file("gone.png")),
                 ad("a3", "", nullptr, file("broken.png")), ad("", "", nullptr, ""), ad("a5", nullptr, nullptr, nullptr)},
                "placeholder");
  ASSERT_EQ(strip.stack->count(), 5);
  EXPECT_FALSE(label_of(strip, 0)->pixmap().isNull());
  EXPECT_EQ(label_of(strip, 0)->text(), "");
  EXPECT_EQ(label_of(strip, 1)->text(), "Missing file");
  EXPECT_EQ(label_of(strip, 2)->text(), "a3") << "no loadable picture and no title: the id";
  // The fallback ends at the id, which is empty here too, so the page stays blank but still counts
  // as a page.
  EXPECT_EQ(label_of(strip, 3)->text(), "");
  EXPECT_EQ(label_of(strip, 4)->text(), "a5");
  // The same 86 px that the strip takes at a width of 550, so the label leaves no empty band.
  EXPECT_EQ(label_of(strip, 0)->minimumHeight(), 86);
  EXPECT_EQ(strip.stack->currentIndex(), 0);

  // The 64 x 10 picture has nearly the proportions of the 550 x 86 strip, so once scaled it covers
  // the middle of the page.
  const QImage shown = rendered(&strip);
  EXPECT_EQ(shown.pixelColor(shown.width() / 2, shown.height() / 2).name(), "#0000ff") << "the picture fills the page";
}

TEST_F(AdCarouselTest, RotatesByEachAdsTimeAndWraps) {
  // Three kinds of time: 12 seconds gives 12000 ms, while null and 0 both fall back to 5000 ms.
  strip.set_ads({ad("a", "A", 12), ad("b", "B", nullptr), ad("c", "C", 0)}, "");
  EXPECT_TRUE(strip.timer->isActive());
  EXPECT_EQ(strip.timer->interval(), 12000);
  time_out(strip);
  EXPECT_EQ(strip.stack->currentIndex(), 1);
  // The interval read after a time-out belongs to the ad that has just appeared, not to the one
  // that left.
  EXPECT_EQ(strip.timer->interval(), 5000);
  time_out(strip);
  EXPECT_EQ(strip.stack->currentIndex(), 2);
  EXPECT_EQ(strip.timer->interval(), 5000);
  time_out(strip);
  EXPECT_EQ(strip.stack->currentIndex(), 0);
  EXPECT_EQ(strip.timer->interval(), 12000);

  // A single ad wraps onto itself: the index stays 0, and the timer goes on running with that ad's
  // own 7 seconds.
  strip.set_ads({ad("one", "One", 7)}, "");
  time_out(strip);
  EXPECT_EQ(strip.stack->currentIndex(), 0);
  EXPECT_TRUE(strip.timer->isActive());
  EXPECT_EQ(strip.timer->interval(), 7000);
}

TEST_F(AdCarouselTest, TimesTheServiceShouldNeverSendStillRotate) {
  // A negative time would leave the strip on that ad for good; a huge one must not overflow.
  strip.set_ads({ad("neg", "N", -3), ad("huge", "H", 10000000000LL)}, "");
  EXPECT_TRUE(strip.timer->isActive());
  EXPECT_EQ(strip.timer->interval(), 5000);
  time_out(strip);
  EXPECT_TRUE(strip.timer->isActive());
  // The integer division comes first: 2147483647 / 1000 is 2147483 whole seconds, hence 2147483000
  // ms, the longest time in whole seconds that an int of milliseconds can hold.
  EXPECT_EQ(strip.timer->interval(), INT_MAX / 1000 * 1000);
}

TEST_F(AdCarouselTest, AClickReportsTheAdOfItsPage) {
  const std::vector<ordered_json> ads = {ad("a", "A"), ad("b", "B")};
  strip.set_ads(ads, "");
  std::vector<ordered_json> clicked;
  QObject::connect(&strip, &AdCarousel::ad_clicked, [&](const ordered_json& item) { clicked.push_back(item); });
  click_at(label_of(strip, 0));
  // The stack shows just its current page, so the second ad has to be rotated in before a click
  // can reach its label.
  time_out(strip);
  click_at(label_of(strip, 1));
  ASSERT_EQ(clicked.size(), 2u);
  // Compares the whole record, nulls included: the signal carries the ad as it was given to
  // set_ads.
  EXPECT_EQ(clicked[0], ads[0]);
  EXPECT_EQ(clicked[1], ads[1]);
  EXPECT_EQ(strip.stack->widget(0)->cursor().shape(), Qt::PointingHandCursor);
}

TEST_F(AdCarouselTest, AnEmptyListHidesTheStripUntilAdsComeBack) {
  strip.set_ads({ad("a", "A", 9), ad("b", "B")}, "");
  // Moves off the first page before the list is emptied, so that index 0 further down shows a
  // fresh start and not a position that never changed.
  time_out(strip);
  strip.set_ads({}, "No ads");
  EXPECT_FALSE(strip.isVisible());
  EXPECT_EQ(strip.stack->count(), 0);
  EXPECT_FALSE(strip.timer->isActive());
  EXPECT_TRUE(strip.ads.empty());

  strip.set_ads({ad("a", "A", 9), ad("b", "B")}, "");
  EXPECT_TRUE(strip.isVisible());
  EXPECT_EQ(strip.stack->count(), 2);
  EXPECT_EQ(strip.stack->currentIndex(), 0) << "every set_ads starts at the first ad";
  EXPECT_EQ(strip.timer->interval(), 9000);
}

}  // namespace
