#include "quorvane/ui/widgets/node_card.h"

#include "quorvane/ui/widgets/eliding_label.h"

#include "quorvane/services/node_parser.h"
#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/ui/widgets/latency_display.h"
#include "quorvane/util/qt_text.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace quorvane {

namespace {

const QString LABEL_RULE = QStringLiteral(" QFrame#nodeCard QLabel { background: transparent; border: none; }");
const QString SELECTED_STYLE =
    QStringLiteral("QFrame#nodeCard { background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #edf5ff, stop:1 #cfe3ff); "
                   "border: 2.5px solid #5a96ff; border-radius: 26px; }") +
    LABEL_RULE;
const QString PLAIN_STYLE =
    QStringLiteral("QFrame#nodeCard { background: white; border: 1px solid #d7dee8; border-radius: 26px; }") + LABEL_RULE;

QString latency_style(const QString& color) {
  return QStringLiteral("font-size: 18px; font-weight: 700; background: transparent; color: ") + color + QStringLiteral(";");
}

}  // namespace

NodeCard::NodeCard(const QString& fingerprint, QWidget* parent) : QFrame(parent), fingerprint(fingerprint) {
  setObjectName(QStringLiteral("nodeCard"));
  add_drop_shadow(this, 28, 8, QColor(15, 23, 42, 32));
  setCursor(Qt::PointingHandCursor);
  setContextMenuPolicy(Qt::CustomContextMenu);
  connect(this, &QWidget::customContextMenuRequested, this, &NodeCard::_show_context_menu);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setMinimumHeight(108);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(18, 16, 18, 16);
  layout->setSpacing(14);

  flag_label = new QLabel(QStringLiteral("🌐"), this);
  flag_label->setStyleSheet(QStringLiteral("font-size: 24px; font-family: 'Segoe UI Emoji'; background: transparent;"));
  flag_label->setMinimumWidth(56);
  flag_label->setAlignment(Qt::AlignCenter);
  flag_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  address_label = new ElidingLabel(QStringLiteral("-"), this);
  address_label->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700; background: transparent; color: #0f172a;"));
  address_label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  address_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  address_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  latency_label = new QLabel(QStringLiteral("-1"), this);
  latency_label->setStyleSheet(latency_style(QStringLiteral("#16a34a")));
  latency_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  latency_label->setMinimumWidth(88);
  latency_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  auto* text_layout = new QVBoxLayout();
  text_layout->setContentsMargins(0, 0, 0, 0);
  text_layout->setSpacing(8);
  // No alignment of its own here: the label takes the column's width and shortens a long
  // address to fit it, flush right.
  text_layout->addWidget(address_label);
  text_layout->addWidget(latency_label, 0, Qt::AlignRight);

  layout->addWidget(flag_label, 0, Qt::AlignVCenter);
  layout->addLayout(text_layout, 1);
}

void NodeCard::set_data(const QString& country_code, const QString& address, std::optional<std::int64_t> latency,
                        bool selected, bool manual_edit_enabled) {
  flag_label->setText(util::qstr(flag_emoji(util::str(country_code))));
  address_label->setText(address);
  current_address = address;
  this->manual_edit_enabled = manual_edit_enabled;
  const LatencyDisplay shown = latency_display(latency);
  latency_label->setText(shown.text);
  latency_label->setStyleSheet(latency_style(shown.color));
  setStyleSheet(selected ? SELECTED_STYLE : PLAIN_STYLE);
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
