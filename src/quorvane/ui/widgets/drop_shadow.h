#pragma once

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QPoint>
#include <QWidget>

namespace quorvane {

// Gives `widget` a soft shadow straight below it (owned by the widget) and returns it.
QGraphicsDropShadowEffect* add_drop_shadow(QWidget* widget, qreal blur_radius, qreal offset_y, const QColor& color);

// The shadow alone that add_drop_shadow gives a widget drawn as `shape` (its alpha counts), for
// painting under many widgets of one shape without a graphics effect on each. The image lies
// at drop_shadow_origin relative to the shape's top-left.
QImage drop_shadow_image(const QImage& shape, qreal blur_radius, qreal offset_y, const QColor& color);
QPoint drop_shadow_origin(qreal blur_radius, qreal offset_y);

}  // namespace quorvane
