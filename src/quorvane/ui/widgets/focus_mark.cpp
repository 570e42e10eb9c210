#include "quorvane/ui/widgets/focus_mark.h"

#include <QEvent>
#include <QPen>

#include <algorithm>

namespace quorvane {

namespace {

const QColor RING_COLOR(0x16, 0x77, 0xff);
constexpr int RING_WIDTH = 2;

}  // namespace

void paint_focus_ring(QPainter& painter, const QRectF& outline, qreal radius) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(RING_COLOR, RING_WIDTH));
  painter.setBrush(Qt::NoBrush);
  // The pen is centred on the path: the ring lies within the outline.
  const qreal half = RING_WIDTH / 2.0;
  // The corner shrinks with the path, so the ring's outer edge keeps the given radius: 8 becomes 7
  // on a path moved in by 1.
  const qreal corner = std::max<qreal>(0, radius - half);
  painter.drawRoundedRect(outline.adjusted(half, half, -half, -half), corner, corner);
  painter.restore();
}

QString focus_border_rule(const QString& selectors) {
  return QStringLiteral("%1 { border: %2px solid %3; outline: none; }").arg(selectors).arg(RING_WIDTH).arg(RING_COLOR.name());
}

FocusMark::FocusMark(QWidget* control, qreal radius, qreal inset)
    : QWidget(control), _control(control), _radius(radius), _inset(inset) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFocusPolicy(Qt::NoFocus);
  control->installEventFilter(this);
  _follow();
}

FocusMark* FocusMark::attach(QWidget* control, qreal radius, qreal inset) {
  control->setFocusPolicy(Qt::TabFocus);
  return new FocusMark(control, radius, inset);
}

void FocusMark::set_stand_in(QWidget* stand_in) {
  if (_stand_in) _stand_in->removeEventFilter(this);
  _stand_in = stand_in;
  if (stand_in) stand_in->installEventFilter(this);
  _follow();
}

bool FocusMark::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::FocusIn:
    case QEvent::FocusOut:
    case QEvent::Resize:
    case QEvent::ChildAdded:
      _follow();
      break;
    default:
      break;
  }
  // The event is only observed; the watched widget still gets it.
  return QWidget::eventFilter(watched, event);
}

void FocusMark::_follow() {
  const bool focused = _control->hasFocus() || (_stand_in && _stand_in->hasFocus());
  setGeometry(_control->rect());
  if (focused) raise();  // over children the control made since
  setVisible(focused);
}

void FocusMark::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QRectF outline = QRectF(rect()).adjusted(_inset, _inset, -_inset, -_inset);
  // A 40 x 40 control with ROUND and an inset of 2 gets 20 - 2 = 18, half of the 36-wide outline,
  // hence a circle.
  const qreal radius = _radius == ROUND ? std::min(width(), height()) / 2.0 : _radius;
  paint_focus_ring(painter, outline, radius - _inset);
}

}  // namespace quorvane
