/*
 * Paints three symbols with QPainter from the widget's current size. State changes, such as a new
 * colour or a timer tick, only store a value and ask for a repaint; the drawing is left to
 * paintEvent. The spinner's timer advances an angle that its paintEvent turns into the start of
 * the arc.
 */
#include "quorvane/ui/widgets/glyphs.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

// The painter's integer overload, with each coordinate truncated toward zero.
void draw_line_truncated(QPainter& painter, double x1, double y1, double x2, double y2) {
  // Whole coordinates place the strokes: 15.6 becomes 15.
  painter.drawLine(static_cast<int>(std::trunc(x1)), static_cast<int>(std::trunc(y1)), static_cast<int>(std::trunc(x2)),
                   static_cast<int>(std::trunc(y2)));
}

}  // namespace

PowerGlyph::PowerGlyph(QWidget* parent) : QWidget(parent), _color(QStringLiteral("#111827")) {
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void PowerGlyph::set_color(const QColor& color) {
  _color = color;
  update();
}

void PowerGlyph::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const double h = height();
  const int size = std::min(width(), height());
  painter.translate(0.0, -0.04 * size);
  // The stroke is 7.5% of the shorter side but at least 4: a side of 100 gives 7, a side of 40
  // gives 4 instead of 3.
  const int pen_width = std::max(4, static_cast<int>(std::trunc(size * 0.075)));
  painter.setPen(QPen(_color, pen_width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.setBrush(Qt::NoBrush);
  const double diameter = size * 0.5;
  const QRectF rect((w - diameter) / 2.0, (h - diameter) / 2.0 + size * 0.06, diameter, diameter);
  // 284 degrees from 128 degrees: the 76-degree gap is centred on the top.
  painter.drawArc(rect, 2048, 4544);
  const double center_x = w / 2.0;
  // The stroke starts above the circle and stops short of its centre. At 100 x 100 the circle's
  // top is 25 + 6 = 31 and its centre 56, so the stroke runs from 25 to 44, before the shift up by
  // 4 set on the painter.
  const double line_top = rect.top() - size * 0.06;
  const double line_bottom = rect.center().y() - size * 0.12;
  draw_line_truncated(painter, center_x, line_top, center_x, line_bottom);
}

MenuGlyph::MenuGlyph(QWidget* parent) : QWidget(parent), _color(QStringLiteral("#1f2937")) {
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void MenuGlyph::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QBrush(_color), 2.6, Qt::SolidLine, Qt::RoundCap));
  const double w = width();
  const double h = height();
  const double left = w * 0.26;
  const double right = w * 0.74;
  // The bars use the same ratios down as across, so a 100 x 100 widget has them from x 26 to 74,
  // at y 26, 50 and 74.
  for (double ratio : {0.26, 0.5, 0.74}) {
    const double y = h * ratio;
    draw_line_truncated(painter, left, y, right, y);
  }
}

SpinnerGlyph::SpinnerGlyph(QWidget* parent) : QWidget(parent), _timer(new QTimer(this)) {
  connect(_timer, &QTimer::timeout, this, &SpinnerGlyph::_tick);
  setFixedSize(18, 18);
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
}

void SpinnerGlyph::start() {
  if (!_timer->isActive()) _timer->start(45);
  show();
}

void SpinnerGlyph::stop() {
  _timer->stop();
  hide();
}

void SpinnerGlyph::_tick() {
  // The remainder keeps the angle below 360: 336 + 28 becomes 4. At 45 ms a step, a turn takes a
  // little under 0.6 s.
  _angle = (_angle + 28) % 360;
  update();
}

void SpinnerGlyph::paintEvent(QPaintEvent* event) {
  QWidget::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The margin of 3 leaves room for the half of the 2.2 wide pen that falls outside the path.
  const QRectF rect(3.0, 3.0, width() - 6.0, height() - 6.0);
  painter.setPen(QPen(QBrush(QColor(QStringLiteral("#2563eb"))), 2.2, Qt::SolidLine, Qt::RoundCap));
  // 280 degrees of arc, leaving an 80-degree gap.
  painter.drawArc(rect, _angle * 16, 4480);
}

}  // namespace quorvane
