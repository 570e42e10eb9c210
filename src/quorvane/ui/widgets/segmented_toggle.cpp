/*
 * Keeps a two-way selection as a text in current_value and derives the whole look from it. A click
 * goes through _emit_change and a program's choice through set_value; both store the value and
 * then call _update_visual, which places the thumb, sets the checks and rewrites the style sheets.
 * A resize or a change of layout direction takes the same path. The glow is painted in two parts:
 * the thumb's own effect paints within the toggle, and an effect on the toggle adds what falls
 * outside, from a pixmap cached by size and pixel ratio.
 */
#include "quorvane/ui/widgets/segmented_toggle.h"

#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/ui/widgets/focus_mark.h"

#include <QEvent>
#include <QGraphicsEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmapCache>
#include <QStyle>

namespace quorvane {

namespace {

const QString TRACK_STYLE = QStringLiteral(
    "QFrame#segmentTrack { background: rgba(236, 241, 247, 0.98); border: 1px solid rgba(220, 228, 239, 0.95); "
    "border-radius: 22px;}");
const QString THUMB_STYLE = QStringLiteral(
    "QFrame#segmentThumb { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #9cc3ff, stop:1 #6ea4ff); "
    "border: none; border-radius: 22px;}");

// The thumb's blue glow.
constexpr qreal GLOW_BLUR = 18;
constexpr qreal GLOW_OFFSET_Y = 4;
const QColor GLOW_COLOR(74, 144, 255, 70);
constexpr int THUMB_RADIUS = 22;

// The thumb's glow alone, for a thumb of `size`; it lies at drop_shadow_origin from the thumb.
QPixmap thumb_glow(QSize size, qreal device_pixel_ratio) {
  // Blur, offset and colour are constants, so size and pixel ratio are enough for the key: a 112 x
  // 62 thumb at ratio 1.5 gives "quorvane/thumb-glow/112x62/1.50". A new varying input would have
  // to join the key, or stale glows would come back.
  const QString key = QStringLiteral("quorvane/thumb-glow/%1x%2/%3")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(device_pixel_ratio, 0, 'f', 2);
  QPixmap glow;
  if (QPixmapCache::find(key, &glow)) return glow;
  // The image counts device pixels, 224 x 124 for a 112 x 62 thumb at ratio 2, while the painter
  // keeps to logical units once the ratio is set. A new QImage is uninitialised, hence the
  // transparent fill.
  QImage shape(size * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
  shape.setDevicePixelRatio(device_pixel_ratio);
  shape.fill(Qt::transparent);
  QPainter painter(&shape);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::black);
  painter.drawRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), THUMB_RADIUS, THUMB_RADIUS);
  painter.end();
  glow = QPixmap::fromImage(drop_shadow_image(shape, GLOW_BLUR, GLOW_OFFSET_Y, GLOW_COLOR));
  QPixmapCache::insert(key, glow);
  return glow;
}

// The thumb's own glow is cut at the toggle's edge, like every child's effect at its parent's:
// this effect on the toggle draws the rest of it, outside the toggle, where the panel around it
// shows.
class ThumbGlowBeyondEdge : public QGraphicsEffect {
 public:
  ThumbGlowBeyondEdge(QWidget* thumb, QObject* parent) : QGraphicsEffect(parent), thumb_(thumb) {}

  QRectF boundingRectFor(const QRectF& rect) const override {
    // The blur reaches out on each side and the offset moves it down, so a 224 x 62 toggle needs
    // 260 x 102: 18 more at the left, top and right, 22 at the bottom. Qt takes the area to
    // repaint from this rectangle.
    return rect.adjusted(-GLOW_BLUR, -GLOW_BLUR, GLOW_BLUR, GLOW_BLUR + GLOW_OFFSET_Y);
  }

 protected:
  void draw(QPainter* painter) override {
    QPoint offset;
    // NoPad keeps the pixmap to the toggle's own area; with padding, `inside` would also cover the
    // margin where the glow belongs.
    const QPixmap toggle = sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::NoPad);
    const QRect inside(offset, toggle.deviceIndependentSize().toSize());
    painter->save();
    // The toggle's pixmap already holds the inner part of the glow, so its area is taken out of
    // the clip; painted twice, the glow would be too strong there.
    painter->setClipRegion(QRegion(boundingRect().toAlignedRect()).subtracted(inside), Qt::IntersectClip);
    const QPixmap glow = thumb_glow(thumb_->size(), toggle.devicePixelRatio());
    // The thumb's position is read at each paint, so the outer glow uses the place the thumb has
    // reached in its slide.
    painter->drawPixmap(offset + thumb_->pos() + drop_shadow_origin(GLOW_BLUR, GLOW_OFFSET_Y), glow);
    painter->restore();
    // Only after restore, since the clip above shuts out the very area the toggle covers.
    painter->drawPixmap(offset, toggle);
  }

 private:
  // Not owned: the thumb is a child of the toggle that carries this effect.
  QWidget* thumb_;
};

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
  // From bottom to top the children are the track, the thumb and the buttons created further down,
  // so the texts stay above the thumb and the clicks reach the buttons.
  track->lower();

  // A blue glow below the thumb, over the track and beyond the toggle's edge.
  add_drop_shadow(thumb, GLOW_BLUR, GLOW_OFFSET_Y, GLOW_COLOR);
  setGraphicsEffect(new ThumbGlowBeyondEdge(thumb, this));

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
  // The constructor's parameters have the same names as the members; this-> picks the member,
  // which is still there when the click comes.
  connect(left_button, &QPushButton::clicked, this, [this] { _emit_change(this->left_value); });
  connect(right_button, &QPushButton::clicked, this, [this] { _emit_change(this->right_value); });

  _animation = new QPropertyAnimation(thumb, "geometry", this);
  _animation->setDuration(240);
  _animation->setEasingCurve(QEasingCurve::OutCubic);
  // Comes last because it uses the track, the thumb, both buttons and the animation.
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
  // State and look are brought up to date before the signal, so a slot that reads current_value or
  // calls set_value finds the new selection in place.
  current_value = value;
  _update_visual(true);
  emit changed(value);
}

QRect SegmentedToggle::_thumb_rect() const {
  // At width 224 the halves are 0 to 112 and 112 to 224. With an odd width such as 225 the right
  // half takes the spare pixel (112 and 113), so no gap is left at the edge.
  const int half = width() / 2;
  const QRect logical = current_value == left_value ? QRect(0, 0, half, height()) : QRect(half, 0, width() - half, height());
  // Right to left, the layout puts the left value's button on the right: the thumb follows it.
  return QStyle::visualRect(layoutDirection(), rect(), logical);
}

void SegmentedToggle::_update_visual(bool animated) {
  const QRect target = _thumb_rect();
  // A slide still running would go on writing the thumb's geometry over the one set here.
  _animation->stop();
  if (animated) {
    // Starting from where the thumb is now lets a click in mid-slide turn it round without a jump.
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
  // The buttons share no exclusive group, so a click toggles only the clicked one and both have to
  // be set here. setChecked does not emit clicked, so this never leads back into _emit_change.
  left_button->setChecked(left_active);
  right_button->setChecked(!left_active);
}

void SegmentedToggle::changeEvent(QEvent* event) {
  // The layout mirrors the buttons by itself, but the thumb is not in the layout and has to be
  // moved by hand.
  if (event->type() == QEvent::LayoutDirectionChange) _update_visual(false);
  QWidget::changeEvent(event);
}

void SegmentedToggle::resizeEvent(QResizeEvent* event) {
  // The track is outside the layout too. The thumb is then placed at once, which also ends a slide
  // aimed at the old size.
  track->setGeometry(rect());
  _update_visual(false);
  QWidget::resizeEvent(event);
}

}  // namespace quorvane
