#include "quorvane/ui/widgets/node_card.h"

#include "quorvane/services/node_parser.h"
#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/ui/widgets/menu_style.h"
#include "quorvane/util/qt_text.h"

#include <QAccessible>
#include <QAccessibleWidget>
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

// The card's inner layout: the flag at the left, vertically centred, then the address above the
// latency, both flush right. The text column takes all the width beside the flag, so that a
// whole IPv4 address ("123.231.213.132", 171 px in DejaVu Sans Bold at 18 px) fits: a
// 246 px card leaves it 174 px beside a 26 px flag. The margins are kept from the card's outer
// edge in both looks, so that selecting a card does not move its content.
constexpr int MARGIN_X = 18;
constexpr int MARGIN_Y = 16;
constexpr int FLAG_GAP = 10;
constexpr int ROW_SPACING = 8;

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

// What a screen reader learns of a card, which paints its texts instead of holding labels: the
// address as its name, what the card's describer tells as its description, and whether it is
// the selected one.
class NodeCardAccessible : public QAccessibleWidget {
 public:
  explicit NodeCardAccessible(NodeCard* card) : QAccessibleWidget(card, QAccessible::ListItem) {}

  QString text(QAccessible::Text kind) const override {
    const auto* card = static_cast<const NodeCard*>(widget());
    if (kind == QAccessible::Name) return card->address_text();
    if (kind == QAccessible::Description) return card->describe ? card->describe(card->fingerprint) : QString();
    return QAccessibleWidget::text(kind);
  }

  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = static_cast<const NodeCard*>(widget())->selected().value_or(false);
    return state;
  }
};

QAccessibleInterface* node_card_accessible(const QString&, QObject* object) {
  auto* card = qobject_cast<NodeCard*>(object);
  return card ? new NodeCardAccessible(card) : nullptr;
}

void tell_assistive_tools(NodeCard* card) {
  if (!QAccessible::isActive()) return;
  for (QAccessible::Event change : {QAccessible::NameChanged, QAccessible::DescriptionChanged}) {
    QAccessibleEvent event(card, change);
    QAccessible::updateAccessibility(&event);
  }
  QAccessible::State selection;
  selection.selected = true;
  QAccessibleStateChangeEvent event(card, selection);
  QAccessible::updateAccessibility(&event);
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
  static const bool accessible = (QAccessible::installFactory(node_card_accessible), true);
  Q_UNUSED(accessible);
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
  tell_assistive_tools(this);
}

NodeCard::Layout NodeCard::_layout(QSize flag_size) const {
  const QRect inner = rect().adjusted(MARGIN_X, MARGIN_Y, -MARGIN_X, -MARGIN_Y);
  Layout layout;
  layout.flag = QRect(QPoint(inner.left(), inner.top() + (inner.height() - flag_size.height()) / 2), flag_size);
  const int text_left = layout.flag.right() + 1 + FLAG_GAP;
  const int row_height = (inner.height() - ROW_SPACING) / 2;
  layout.address = QRect(text_left, inner.top(), inner.right() + 1 - text_left, row_height);
  layout.latency = QRect(text_left, inner.bottom() + 1 - row_height, layout.address.width(), row_height);
  // Laid out left to right, then mirrored for a right-to-left language.
  for (QRect* area : {&layout.flag, &layout.address, &layout.latency}) {
    *area = QStyle::visualRect(layoutDirection(), rect(), *area);
  }
  return layout;
}

QPixmap NodeCard::_flag_pixmap() const { return flag_pixmap(flag_, flag_font(font()), devicePixelRatioF()); }

QString NodeCard::address_shown() const {
  const int width = _layout(_flag_pixmap().deviceIndependentSize().toSize()).address.width();
  // A host name too long for the card keeps its start and its domain.
  return QFontMetrics(text_font(font())).elidedText(address_, Qt::ElideMiddle, width);
}

void NodeCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  if (selected_) painter.drawPixmap(0, 0, card_background(*selected_, size(), devicePixelRatioF()));

  const QPixmap flag = _flag_pixmap();
  const Layout layout = _layout(flag.deviceIndependentSize().toSize());
  painter.drawPixmap(layout.flag.topLeft(), flag);
  // Addresses and "87ms" or "-1" read left to right in every language.
  const int flush = QStyle::visualAlignment(layoutDirection(), Qt::AlignRight | Qt::AlignVCenter) | Qt::TextForceLeftToRight;
  painter.setFont(text_font(font()));
  painter.setPen(ADDRESS_COLOR);
  painter.drawText(layout.address, flush, painter.fontMetrics().elidedText(address_, Qt::ElideMiddle, layout.address.width()));
  painter.setPen(QColor(latency_.color));
  painter.drawText(layout.latency, flush, latency_.text);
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
  style_menu(menu);
  auto* action = new QAction(edit_address_text, menu);
  connect(action, &QAction::triggered, this, [this] { emit edit_requested(fingerprint, current_address); });
  menu->addAction(action);
  menu->exec(mapToGlobal(pos));
  if (menu) menu->deleteLater();
}

}  // namespace quorvane
