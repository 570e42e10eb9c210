#include "quorvane/ui/widgets/node_card.h"

#include "quorvane/services/node_parser.h"
#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/util/qt_text.h"

#include <QAction>
#include <QFontMetrics>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmapCache>
#include <QPointer>
#include <QStyle>
#include <QTimer>

#include <algorithm>

namespace quorvane {

namespace {

const QString LABEL_RULE = QStringLiteral(" QFrame#nodeCard QLabel { background: transparent; border: none; }");
const QString SELECTED_STYLE =
    QStringLiteral("QFrame#nodeCard { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #edf5ff, stop:1 #cfe3ff); "
                   "border: 2.5px solid #5a96ff; border-radius: 26px; }") +
    LABEL_RULE;
const QString PLAIN_STYLE =
    QStringLiteral("QFrame#nodeCard { background: white; border: 1px solid #d7dee8; border-radius: 26px; }") + LABEL_RULE;

const QString PLACEHOLDER_FLAG = QStringLiteral("🌐");
const QColor ADDRESS_COLOR(0x0f, 0x17, 0x2a);
const QString PLACEHOLDER_LATENCY_COLOR = QStringLiteral("#16a34a");

// The card's inner layout: a flag column at the left, then the address above the latency,
// both flush right.
constexpr int MARGIN_X = 18;
constexpr int MARGIN_Y = 16;
constexpr int COLUMN_SPACING = 14;
constexpr int ROW_SPACING = 8;
constexpr int FLAG_MIN_WIDTH = 56;

constexpr int SHADOW_BLUR = 28;
constexpr int SHADOW_OFFSET_Y = 8;
const QColor SHADOW_COLOR(15, 23, 42, 32);

QFont flag_font(const QFont& base) {
  QFont font = base;
  font.setFamilies({QStringLiteral("Segoe UI Emoji")});
  font.setPixelSize(24);
  return font;
}

QFont text_font(const QFont& base) {
  QFont font = base;
  font.setPixelSize(18);
  font.setWeight(QFont::Bold);
  return font;
}

QString scale_key(qreal device_pixel_ratio) { return QString::number(device_pixel_ratio, 'f', 2); }

// A frame that carries the style sheet of one of the card's looks.
void style_model(QFrame& model, bool selected) {
  model.setObjectName(QStringLiteral("nodeCard"));
  model.setStyleSheet(selected ? SELECTED_STYLE : PLAIN_STYLE);
}

// The width of the border that a look's style sheet draws; the content lies inside it.
int frame_width(bool selected) {
  static int widths[2] = {-1, -1};
  int& width = widths[selected ? 1 : 0];
  if (width < 0) {
    QFrame model;
    style_model(model, selected);
    model.ensurePolished();
    width = model.frameWidth();
  }
  return width;
}

// The frame of a card in one of its looks, as its style sheet draws it: rendered from a model
// frame, once per look, size and scale. The corners outside the rounded border stay transparent.
QPixmap card_background(bool selected, QSize size, qreal device_pixel_ratio) {
  const QString key = QStringLiteral("quorvane/node-card/%1/%2x%3/%4")
                          .arg(selected)
                          .arg(size.width())
                          .arg(size.height())
                          .arg(scale_key(device_pixel_ratio));
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  QFrame model;
  style_model(model, selected);
  model.resize(size);
  QImage image(size * device_pixel_ratio, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(device_pixel_ratio);
  image.fill(Qt::transparent);
  model.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  pixmap = QPixmap::fromImage(std::move(image));
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

// A flag glyph in the flag font: colour emoji are slow to lay out, and a window shows the same
// few flags many times.
QPixmap flag_pixmap(const QString& flag, const QFont& font, qreal device_pixel_ratio) {
  const QString key = QStringLiteral("quorvane/flag/%1/%2/%3").arg(flag, font.key(), scale_key(device_pixel_ratio));
  QPixmap pixmap;
  if (QPixmapCache::find(key, &pixmap)) return pixmap;
  const QFontMetrics metrics(font);
  const QSize size(std::max(1, metrics.horizontalAdvance(flag)), metrics.height());
  pixmap = QPixmap(size * device_pixel_ratio);
  pixmap.setDevicePixelRatio(device_pixel_ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setFont(font);
  painter.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, flag);
  painter.end();
  QPixmapCache::insert(key, pixmap);
  return pixmap;
}

}  // namespace

NodeCardShadow node_card_shadow(QSize size, qreal device_pixel_ratio) {
  const QString key = QStringLiteral("quorvane/node-card-shadow/%1x%2/%3")
                          .arg(size.width())
                          .arg(size.height())
                          .arg(scale_key(device_pixel_ratio));
  NodeCardShadow shadow{QPixmap(), drop_shadow_origin(SHADOW_BLUR, SHADOW_OFFSET_Y)};
  if (!QPixmapCache::find(key, &shadow.pixmap)) {
    const QImage shape = card_background(false, size, device_pixel_ratio).toImage();
    shadow.pixmap = QPixmap::fromImage(drop_shadow_image(shape, SHADOW_BLUR, SHADOW_OFFSET_Y, SHADOW_COLOR));
    QPixmapCache::insert(key, shadow.pixmap);
  }
  return shadow;
}

NodeCard::NodeCard(const QString& fingerprint, QWidget* parent)
    : QFrame(parent),
      fingerprint(fingerprint),
      flag_(PLACEHOLDER_FLAG),
      address_(QStringLiteral("-")),
      latency_{QStringLiteral("-1"), PLACEHOLDER_LATENCY_COLOR} {
  setObjectName(QStringLiteral("nodeCard"));
  setCursor(Qt::PointingHandCursor);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &NodeCard::_show_context_menu);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(MIN_HEIGHT);
}

void NodeCard::set_data(const QString& country_code, const QString& address, std::optional<std::int64_t> latency,
                        bool selected, bool manual_edit_enabled) {
  current_address = address;
  this->manual_edit_enabled = manual_edit_enabled;
  const LatencyDisplay shown = latency_display(latency);
  // The placeholder flag is the one of the empty code, which the card starts with.
  const bool same_flag = country_code == country_code_;
  if (same_flag && address == address_ && shown == latency_ && selected_ == selected) return;
  if (!same_flag) {
    country_code_ = country_code;
    flag_ = util::qstr(flag_emoji(util::str(country_code)));
  }
  address_ = address;
  latency_ = shown;
  selected_ = selected;
  update();
}

void NodeCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal scale = devicePixelRatioF();
  if (selected_) painter.drawPixmap(0, 0, card_background(*selected_, size(), scale));

  const int border = selected_ ? frame_width(*selected_) : 0;
  const QRect inner = rect().adjusted(border + MARGIN_X, border + MARGIN_Y, -border - MARGIN_X, -border - MARGIN_Y);
  // Laid out left to right, then mirrored for a right-to-left language.
  const auto place = [this](const QRect& area) { return QStyle::visualRect(layoutDirection(), rect(), area); };
  // Addresses and "87ms" or "-1" read left to right in every language.
  const int flush = QStyle::visualAlignment(layoutDirection(), Qt::AlignRight | Qt::AlignVCenter) | Qt::TextForceLeftToRight;

  const QPixmap flag = flag_pixmap(flag_, flag_font(font()), scale);
  const QSize flag_size = flag.deviceIndependentSize().toSize();
  const int flag_width = std::max(FLAG_MIN_WIDTH, flag_size.width());
  const QRect flag_area(inner.left() + (flag_width - flag_size.width()) / 2,
                        inner.top() + (inner.height() - flag_size.height()) / 2, flag_size.width(), flag_size.height());
  painter.drawPixmap(place(flag_area).topLeft(), flag);

  const int text_left = inner.left() + flag_width + COLUMN_SPACING;
  const int row_height = (inner.height() - ROW_SPACING) / 2;
  const QRect address_row(text_left, inner.top(), inner.right() + 1 - text_left, row_height);
  const QRect latency_row(text_left, inner.bottom() + 1 - row_height, address_row.width(), row_height);
  painter.setFont(text_font(font()));
  painter.setPen(ADDRESS_COLOR);
  painter.drawText(place(address_row), flush,
                   painter.fontMetrics().elidedText(address_, Qt::ElideMiddle, address_row.width()));
  painter.setPen(QColor(latency_.color));
  painter.drawText(place(latency_row), flush, latency_.text);
}

void NodeCard::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // After the press handler has returned, so that the window may rebuild its cards, this one
    // included; a card destroyed meanwhile sends nothing.
    QTimer::singleShot(0, this, [this] { emit clicked(fingerprint); });
    QFrame::mousePressEvent(event);
    return;
  }
  if (event->button() == Qt::RightButton && manual_edit_enabled) {
    // The menu comes from the context-menu request that the toolkit raises for this press
    // (on the press or on the release, by platform): one menu per right press.
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

void NodeCard::_show_context_menu(const QPoint& pos) {
  if (!manual_edit_enabled) return;
  // On the heap and deleted afterwards: a card rebuilt away while its menu is open takes the
  // menu with it, and each menu goes when it closes instead of piling up on the card.
  QPointer<QMenu> menu = new QMenu(this);
  auto* action = new QAction(edit_address_text, menu);
  connect(action, &QAction::triggered, this, [this] { emit edit_requested(fingerprint, current_address); });
  menu->addAction(action);
  menu->exec(mapToGlobal(pos));
  if (menu) menu->deleteLater();
}

}  // namespace quorvane
