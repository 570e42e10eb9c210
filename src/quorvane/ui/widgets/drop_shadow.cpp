#include "quorvane/ui/widgets/drop_shadow.h"

namespace quorvane {

QGraphicsDropShadowEffect* add_drop_shadow(QWidget* widget, qreal blur_radius, qreal offset_y, const QColor& color) {
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setBlurRadius(blur_radius);
  shadow->setOffset(0, offset_y);
  shadow->setColor(color);
  widget->setGraphicsEffect(shadow);
  return shadow;
}

}  // namespace quorvane
