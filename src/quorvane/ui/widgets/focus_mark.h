#pragma once

#include <QPainter>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

namespace quorvane {

// The ring that marks the control holding the keyboard focus, drawn in the control's own shape:
// a rectangle with corners of `radius` (for a round control, half its side).
void paint_focus_ring(QPainter& painter, const QRectF& outline, qreal radius);

// A style sheet rule that marks the focused controls of `selectors` (each with ":focus") by their
// own border, in the ring's colour and width, instead of the style's square frame: for controls
// that a style sheet draws with a border.
QString focus_border_rule(const QString& selectors);

// The focus mark of one control: a ring just inside the control's edge, shown while the control
// holds the keyboard focus. Made as the control's last child, it lies on top, takes no input
// and follows the control's size.
class FocusMark : public QWidget {
  Q_OBJECT

 public:
  // `radius`: the corners of the control's shape; ROUND for a circle. `inset`: the room kept
  // between the control's edge and the ring, such as the control's own border.
  FocusMark(QWidget* control, qreal radius, qreal inset);

  static constexpr qreal ROUND = -1;

  // Makes `control` a stop of the Tab key that a click does not focus, so that a mark shows
  // only where the keyboard has put the focus, and gives it its mark.
  static FocusMark* attach(QWidget* control, qreal radius, qreal inset);

  // A widget that holds the focus for the control while the control cannot (while disabled):
  // the mark stays while it has the focus.
  void set_stand_in(QWidget* stand_in);

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void _follow();

  QWidget* _control;
  QPointer<QWidget> _stand_in;
  qreal _radius;
  qreal _inset;
};

}  // namespace quorvane
