/*
 * Shows a strip of ads one at a time, turning to the next when the current one's display time is
 * over. set_ads() replaces the whole set and builds one page per ad in the same order, so the
 * stack's current index also finds the ad in ads; key handling and timing rely on that. A click or
 * key press only emits ad_clicked with the ad's data. The height follows the width on every
 * resize.
 */
#include "quorvane/ui/widgets/ad_carousel.h"

#include "quorvane/ui/widgets/focus_mark.h"
#include "quorvane/util/qt_text.h"

#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

namespace quorvane {

namespace {

using nlohmann::ordered_json;

constexpr std::int64_t DEFAULT_DISPLAY_SECONDS = 5;
// The same radius as in the pages' style sheets, so the focus mark fits their corners.
constexpr qreal PAGE_RADIUS = 8;

// Missing and null fields give an empty text. Strings are taken directly because dump() would add
// quotes; other values appear as JSON, so the number 42 becomes "42".
QString text_field(const ordered_json& ad, const char* key) {
  auto it = ad.find(key);
  if (it == ad.end() || it->is_null()) return {};
  if (it->is_string()) return util::qstr(it->get_ref<const std::string&>());
  return util::qstr(it->dump());
}

QString fallback_text(const ordered_json& ad) {
  QString title = text_field(ad, "title");
  return title.isEmpty() ? text_field(ad, "id") : title;
}

// Whole milliseconds for the timer. Missing, null, zero and - as a mend for values the service
// should never send - negative times take the default; the product is kept within the timer's
// range.
int display_milliseconds(const ordered_json& ad) {
  std::int64_t seconds = 0;
  auto it = ad.find("display_seconds");
  if (it != ad.end() && it->is_number()) {
    const double value = it->get<double>();
    // Fractions are cut, so 2.9 becomes 2 and 0.5 becomes 0, which then takes the default. The
    // clamp keeps huge values within what the cast can hold.
    seconds = it->is_number_integer() ? it->get<std::int64_t>()
                                      : static_cast<std::int64_t>(std::clamp(std::trunc(value), -1e12, 1e12));
  }
  if (seconds <= 0) seconds = DEFAULT_DISPLAY_SECONDS;
  // Limited before multiplying: at most 2147483 seconds, or 2147483000 ms, which still fits an
  // int.
  return static_cast<int>(std::min<std::int64_t>(seconds, INT_MAX / 1000) * 1000);
}

}  // namespace

AdCarousel::AdCarousel(QWidget* parent) : QWidget(parent) {
  timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, &AdCarousel::_next);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  stack = new QStackedWidget(this);
  layout->addWidget(stack);
  // The strip holds the keyboard focus for its pages, which come and go as they turn: the mark
  // stays on the strip, and a key opens the ad in view.
  FocusMark::attach(this, PAGE_RADIUS, 1);
  setMinimumHeight(aspect_height);
  _sync_height_for_width();
}

void AdCarousel::set_ads(std::vector<ordered_json> new_ads, const QString& /*placeholder_text*/) {
  // Stopped first, so an empty set leaves no timer running.
  timer->stop();
  ads = std::move(new_ads);
  while (stack->count() > 0) {
    QWidget* page = stack->widget(0);
    page->hide();
    stack->removeWidget(page);
    // removeWidget() does not delete the page. Deletion waits for the event loop, since the call
    // may come from that page's own click.
    page->deleteLater();
  }
  if (ads.empty()) {
    hide();
    return;
  }
  show();
  for (const ordered_json& ad : ads) stack->addWidget(_build_page(ad));
  stack->setCurrentIndex(0);
  _restart_timer();
}

// The page is a button for the sake of its click. It shows the cached picture, stretched to fill,
// or the ad's title or id when no picture loads.
QWidget* AdCarousel::_build_page(const ordered_json& ad) {
  auto* page = new QPushButton(stack);
  page->setFocusPolicy(Qt::NoFocus);
  page->setCursor(Qt::PointingHandCursor);
  page->setStyleSheet(QStringLiteral("QPushButton { background: #d9d9d9; border: none; border-radius: 8px; }"));
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* label = new QLabel(page);
  label->setAlignment(Qt::AlignCenter);
  label->setMinimumHeight(height());
  label->setScaledContents(true);
  label->setStyleSheet(
      QStringLiteral("background: #d9d9d9; border-radius: 8px; color: #6b7280; font-size: 12px; padding: 4px;"));

  QPixmap picture;
  const QString cache_file = text_field(ad, "cache_file");
  if (!cache_file.isEmpty() && QFileInfo::exists(cache_file)) picture.load(cache_file);
  if (!picture.isNull()) {
    label->setStyleSheet(QStringLiteral("background: #d9d9d9; border-radius: 8px;"));
    label->setPixmap(picture);
  } else {
    label->setText(fallback_text(ad));
  }
  layout->addWidget(label);
  // Captures a copy of the ad, so the click does not depend on ads staying unchanged.
  connect(page, &QPushButton::clicked, this, [this, ad] { emit ad_clicked(ad); });
  return page;
}

void AdCarousel::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter) {
    QWidget::keyPressEvent(event);
    return;
  }
  // A key held down opens the ad once.
  if (!event->isAutoRepeat() && !ads.empty()) emit ad_clicked(ads.at(static_cast<std::size_t>(stack->currentIndex())));
  // Repeats are accepted too, so a held key does not travel on to the parent.
  event->accept();
}

void AdCarousel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  _sync_height_for_width();
}

// Keeps the ratio of aspect_width to aspect_height, with aspect_height as the minimum: twice
// aspect_width gives twice the height.
void AdCarousel::_sync_height_for_width() {
  const int current_width = std::max(aspect_width, width());
  // Halves go to the even neighbour (the default rounding mode).
  const int desired_height =
      std::max(aspect_height, static_cast<int>(std::nearbyint(static_cast<double>(current_width) * aspect_height / aspect_width)));
  // Setting the height causes another resizeEvent; the comparison ends that cycle.
  if (height() != desired_height) setFixedHeight(desired_height);
}

void AdCarousel::_next() {
  if (ads.empty()) return;
  // Wraps from the last page to the first; a single ad stays at index 0.
  stack->setCurrentIndex((stack->currentIndex() + 1) % stack->count());
  _restart_timer();
}

// Started anew for each page, because each ad brings its own display time.
void AdCarousel::_restart_timer() {
  if (ads.empty()) return;
  timer->start(display_milliseconds(ads.at(static_cast<std::size_t>(stack->currentIndex()))));
}

}  // namespace quorvane
