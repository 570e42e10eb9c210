/*
 * Shows a status pill, or hides it, according to the state text given to set_state, which changes
 * text, spinner, retry mark, cursor and visibility together. Both visible states end in
 * _show_fitted, which sizes the pill for its new text before it appears. The stored state also
 * decides whether a left press becomes retry_requested or goes on to the base class.
 */
#include "quorvane/ui/widgets/sync_status_capsule.h"

#include <QHBoxLayout>
#include <QMouseEvent>

namespace quorvane {

namespace {

const QString BACKGROUND = QStringLiteral("#f3f4f6");
const QString BORDER = QStringLiteral("#d1d5db");
const QString TEXT_COLOR = QStringLiteral("#374151");

}  // namespace

SyncStatusCapsule::SyncStatusCapsule(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("syncStatusCapsule"));
  // The 17px radius in _apply_style is half of this height and makes the ends round; the two must
  // change together.
  setFixedHeight(34);
  setMinimumWidth(0);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setCursor(Qt::ArrowCursor);
  hide();

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(14, 0, 11, 0);
  layout->setSpacing(8);

  text_label = new QLabel(QString(), this);
  text_label->setObjectName(QStringLiteral("syncStatusText"));
  text_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // Mouse events pass through the labels, so a press on the text or on the mark reaches the
  // capsule's mousePressEvent.
  text_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  spinner = new SpinnerGlyph(this);

  refresh_label = new QLabel(QStringLiteral("↻"), this);
  refresh_label->setObjectName(QStringLiteral("syncStatusRefresh"));
  refresh_label->setFixedSize(18, 18);
  refresh_label->setAlignment(Qt::AlignCenter);
  refresh_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);

  layout->addWidget(text_label, 1);
  layout->addWidget(spinner);
  layout->addWidget(refresh_label);

  _apply_style(BACKGROUND, BORDER, TEXT_COLOR);
  // Neither of the two visible states, so this leaves the spinner stopped and the capsule hidden.
  set_state(QStringLiteral("success"), QString(), QString());
}

void SyncStatusCapsule::set_state(const QString& state, const QString& syncing_text, const QString& failed_text) {
  _state = state;
  if (state == QLatin1String("syncing")) {
    text_label->setText(syncing_text);
    refresh_label->hide();
    spinner->start();
    setCursor(Qt::ArrowCursor);
    _show_fitted();
  } else if (state == QLatin1String("failed")) {
    text_label->setText(failed_text);
    spinner->stop();
    refresh_label->show();
    setCursor(Qt::PointingHandCursor);
    _show_fitted();
  } else {
    spinner->stop();
    hide();
  }
}

void SyncStatusCapsule::_show_fitted() {
  _apply_style(BACKGROUND, BORDER, TEXT_COLOR);
  // After the style, whose font decides the text's width, and before show, so that the pill does
  // not appear at its previous width.
  adjustSize();
  show();
}

void SyncStatusCapsule::_apply_style(const QString& background, const QString& border, const QString& color) {
  setStyleSheet(QStringLiteral("QFrame#syncStatusCapsule { background: ") + background +
                QStringLiteral("; border: 1px solid ") + border +
                QStringLiteral("; border-radius: 17px; }QLabel#syncStatusText { background: transparent; border: none; color: ") +
                color +
                QStringLiteral("; font-size: 15px; font-weight: 700; }QLabel#syncStatusRefresh { background: transparent; border: none; color: ") +
                color + QStringLiteral("; font-size: 18px; font-weight: 800; }"));
}

void SyncStatusCapsule::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && _state == QLatin1String("failed")) {
    // The state stays "failed" until the next set_state, so another press before that asks again.
    emit retry_requested();
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

}  // namespace quorvane
