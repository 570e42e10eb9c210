#include "quorvane/ui/widgets/animated_button.h"

#include "quorvane/async/unhandled.h"

#include <QPropertyAnimation>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

int inset(int side, double scale) { return std::max(2, static_cast<int>(std::trunc(side * (1.0 - scale) / 2.0))); }

}  // namespace

void AnimatedButton::set_geometry_change_callback(std::function<void()> callback) {
  _geometry_change_callback = std::move(callback);
}

void AnimatedButton::flash() { bounce(); }

void AnimatedButton::bounce(double scale) {
  QRect rect = geometry();
  // A press during a bounce springs back to where the first bounce began: starting from the
  // half-shrunk geometry would leave the button smaller for good.
  if (_bounce_group && _bounce_group->state() != QAbstractAnimation::Stopped) {
    rect = _resting_geometry;
    _bounce_group->stop();
  }
  if (rect.width() <= 0 || rect.height() <= 0) return;
  const int dx = inset(rect.width(), scale);
  const int dy = inset(rect.height(), scale);
  const QRect smaller = rect.adjusted(dx, dy, -dx, -dy);

  auto* group = new QSequentialAnimationGroup(this);
  auto* down = new QPropertyAnimation(this, "geometry", this);
  down->setDuration(52);
  down->setStartValue(rect);
  down->setEndValue(smaller);
  down->setEasingCurve(QEasingCurve::OutCubic);
  auto* up = new QPropertyAnimation(this, "geometry", this);
  up->setDuration(82);
  up->setStartValue(smaller);
  up->setEndValue(rect);
  up->setEasingCurve(QEasingCurve::OutCubic);

  if (_geometry_change_callback) {
    auto step = async::guarded(_geometry_change_callback);
    connect(down, &QVariantAnimation::valueChanged, group, [step]() mutable { step(); });
    connect(up, &QVariantAnimation::valueChanged, group, [step]() mutable { step(); });
    connect(group, &QAbstractAnimation::finished, group, [step]() mutable { step(); });
  }
  group->addAnimation(down);
  group->addAnimation(up);
  _bounce_group = group;
  _resting_geometry = rect;
  // Nothing reads a finished bounce; deleting it keeps repeated presses from piling up children.
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

}  // namespace quorvane
