#include "quorvane/ui/widgets/drop_shadow.h"

#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QPainter>

#include <cmath>

namespace quorvane {

QGraphicsDropShadowEffect* add_drop_shadow(QWidget* widget, qreal blur_radius, qreal offset_y, const QColor& color) {
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setBlurRadius(blur_radius);
  shadow->setOffset(0, offset_y);
  shadow->setColor(color);
  widget->setGraphicsEffect(shadow);
  return shadow;
}

QImage drop_shadow_image(const QImage& shape, qreal blur_radius, qreal offset_y, const QColor& color) {
  // Qt's own drop-shadow filter, in a scene where the shadow falls clear beside its shape, so
  // that the shape can be left out of the picture.
  const qreal scale = shape.devicePixelRatio();
  const QSizeF size = shape.deviceIndependentSize();
  const qreal apart = size.width() + 2 * blur_radius + 1;
  QGraphicsScene scene;
  QGraphicsPixmapItem* item = scene.addPixmap(QPixmap::fromImage(shape));
  auto* effect = new QGraphicsDropShadowEffect();
  effect->setBlurRadius(blur_radius);
  effect->setOffset(apart, offset_y);
  effect->setColor(color);
  item->setGraphicsEffect(effect);

  // The scene finds an item by its own bounds, not its effect's: the picture takes in both,
  // and the shadow is cut out of it.
  const QPoint origin = drop_shadow_origin(blur_radius, offset_y);
  const qreal reach = -origin.x();
  const QRectF shadow(apart + origin.x(), origin.y(), size.width() + 2 * reach, size.height() + 2 * reach);
  const QRectF whole = shadow.united(QRectF(QPointF(0, 0), size));
  QImage picture((whole.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
  picture.setDevicePixelRatio(scale);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  scene.render(&painter, QRectF(QPointF(0, 0), whole.size()), whole);
  painter.end();
  const QRectF cut = shadow.translated(-whole.topLeft());
  QImage image = picture.copy(QRectF(cut.topLeft() * scale, cut.size() * scale).toRect());
  image.setDevicePixelRatio(scale);
  return image;
}

QPoint drop_shadow_origin(qreal blur_radius, qreal offset_y) {
  const int reach = static_cast<int>(std::ceil(blur_radius));
  return QPoint(-reach, static_cast<int>(std::floor(offset_y)) - reach);
}

}  // namespace quorvane
