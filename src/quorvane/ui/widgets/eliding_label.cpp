/*
 * Shortens the text only while painting, so text() stays whole and each repaint fits the label's
 * current width.
 */
#include "quorvane/ui/widgets/eliding_label.h"

#include <QPainter>
#include <QStyle>

namespace quorvane {

QSize ElidingLabel::minimumSizeHint() const {
  QSize hint = QLabel::minimumSizeHint();
  // Lets a layout squeeze the label down to the mark alone instead of holding it at the text's
  // width.
  hint.setWidth(fontMetrics().horizontalAdvance(QStringLiteral("…")));
  return hint;
}

void ElidingLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QRect area = contentsRect();
  QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
  style()->drawItemText(&painter, area, static_cast<int>(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

}  // namespace quorvane
