#include "quorvane/ui/widgets/segmented_toggle.h"

#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/ui/widgets/focus_mark.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStyle>

namespace quorvane {

namespace {

constexpr qreal THUMB_RADIUS = 22;

const QString TRACK_STYLE = QStringLiteral(
    "QFrame#segmentTrack { background: rgba(236, 241, 247, 0.98); border: 1px solid rgba(220, 228, 239, 0.95); "
    "border-radius: 22px;}");
const QString THUMB_STYLE = QStringLiteral(
    "QFrame#segmentThumb { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #9cc3ff, stop:1 #6ea4ff); "
    "border: none; border-radius: 22px;}");

QString button_style(const QString& color) {
  // No square focus frame of the style's: the focus mark has the thumb's shape.
  return QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 16px; font-size: 15px; "
                        "font-weight: 700; padding: 0 10px; outline: none; } QPushButton { color: ") +
         color + QStringLiteral("; }");
}

}  // namespace

SegmentedToggle::SegmentedToggle(const QString& left_value, const QString& right_value, QWidget* parent)
    : QWidget(parent), left_value(left_value), right_value(right_value), current_value(left_value) {
  setFixedSize(224, 62);
  setAttribute(Qt::WA_StyledBackground, true);

  track = new QFrame(this);
  track->setGeometry(rect());
  track->setObjectName(QStringLiteral("segmentTrack"));
  thumb = new QFrame(this);
  thumb->setObjectName(QStringLiteral("segmentThumb"));
  track->lower();

  // A blue glow below the thumb.
  add_drop_shadow(thumb, 18, 4, QColor(74, 144, 255, 70));

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  left_button = new QPushButton(this);
  right_button = new QPushButton(this);
  for (QPushButton* button : {left_button, right_button}) {
    button->setCheckable(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setMinimumHeight(62);
    button->setFlat(true);
    FocusMark::attach(button, THUMB_RADIUS, 4);  // the thumb's shape, within the track
    layout->addWidget(button);
  }
  connect(left_button, &QPushButton::clicked, this, [this] { _emit_change(this->left_value); });
  connect(right_button, &QPushButton::clicked, this, [this] { _emit_change(this->right_value); });

  _animation = new QPropertyAnimation(thumb, "geometry", this);
  _animation->setDuration(240);
  _animation->setEasingCurve(QEasingCurve::OutCubic);
  _update_visual(false);
}

void SegmentedToggle::set_labels(const QString& left_text, const QString& right_text) {
  left_button->setText(left_text);
  right_button->setText(right_text);
}

void SegmentedToggle::set_value(const QString& value, bool animated) {
  if (value != left_value && value != right_value) return;
  current_value = value;
  _update_visual(animated);
}

void SegmentedToggle::_emit_change(const QString& value) {
  if (value == current_value) {
    // A click on the selected half: QPushButton has unchecked it, the selection stays.
    _update_checks();
    return;
  }
  current_value = value;
  _update_visual(true);
  emit changed(value);
}

QRect SegmentedToggle::_thumb_rect() const {
  const int half = width() / 2;
  const QRect logical = current_value == left_value ? QRect(0, 0, half, height()) : QRect(half, 0, width() - half, height());
  // Right to left, the layout puts the left value's button on the right: the thumb follows it.
  return QStyle::visualRect(layoutDirection(), rect(), logical);
}

void SegmentedToggle::_update_visual(bool animated) {
  const QRect target = _thumb_rect();
  _animation->stop();
  if (animated) {
    _animation->setStartValue(thumb->geometry());
    _animation->setEndValue(target);
    _animation->start();
  } else {
    thumb->setGeometry(target);
  }
  _update_checks();
  const bool left_active = current_value == left_value;
  left_button->setStyleSheet(button_style(left_active ? QStringLiteral("#0f172a") : QStringLiteral("#64748b")));
  right_button->setStyleSheet(button_style(left_active ? QStringLiteral("#64748b") : QStringLiteral("#0f172a")));
  track->setStyleSheet(TRACK_STYLE);
  thumb->setStyleSheet(THUMB_STYLE);
}

void SegmentedToggle::_update_checks() {
  const bool left_active = current_value == left_value;
  left_button->setChecked(left_active);
  right_button->setChecked(!left_active);
}

void SegmentedToggle::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LayoutDirectionChange) _update_visual(false);
  QWidget::changeEvent(event);
}

void SegmentedToggle::resizeEvent(QResizeEvent* event) {
  track->setGeometry(rect());
  _update_visual(false);
  QWidget::resizeEvent(event);
}

}  // namespace quorvane
