#pragma once

#include <QPointer>
#include <QPushButton>
#include <QRect>
#include <QSequentialAnimationGroup>

#include <functional>

namespace quorvane {

// A push button that its owner can make "bounce": the geometry shrinks towards the centre and
// springs back, 52 ms down and 82 ms up. It never animates by itself.
class AnimatedButton : public QPushButton {
  Q_OBJECT

 public:
  using QPushButton::QPushButton;

  // Called at every step of each later bounce and once more when it ends, with the new geometry
  // already applied, so that the owner can restyle the button for its changing size. An empty
  // function clears it; a bounce already running keeps the callback it started with.
  void set_geometry_change_callback(std::function<void()> callback);
  void flash();
  // Insets per side: max(2, trunc(side * (1 - scale) / 2)), for width and height apart.
  void bounce(double scale = 0.94);

 private:
  QPointer<QSequentialAnimationGroup> _bounce_group;
  // The geometry the running bounce returns to.
  QRect _resting_geometry;
  std::function<void()> _geometry_change_callback;
};

}  // namespace quorvane
