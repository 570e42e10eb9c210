#pragma once

#include <QColor>
#include <QGraphicsDropShadowEffect>
#include <QWidget>

namespace quorvane {

// Gives `widget` a soft shadow straight below it (owned by the widget) and returns it.
QGraphicsDropShadowEffect* add_drop_shadow(QWidget* widget, qreal blur_radius, qreal offset_y, const QColor& color);

}  // namespace quorvane
