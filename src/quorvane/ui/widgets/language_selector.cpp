/*
 * Shows the current language on a button and offers the others in a popup that is built on first
 * opening and then kept. The controller holds the current language; refresh reads it back and
 * updates the button and the rows' check marks. The selector filters the events of the popup and
 * its rows, so mouse and keyboard move the same hovered flag, and both ways of choosing end in
 * _select_language.
 */
#include "quorvane/ui/widgets/language_selector.h"

#include "quorvane/async/unhandled.h"
#include "quorvane/controller.h"
#include "quorvane/ui/widgets/drop_shadow.h"
#include "quorvane/util/qt_text.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane {

LanguageMenuItem::LanguageMenuItem(const QString& language, const QString& label, QWidget* parent)
    : QFrame(parent), language(language) {
  setObjectName(QStringLiteral("languageMenuItem"));
  setCursor(Qt::PointingHandCursor);
  setFixedHeight(38);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 0, 12, 0);
  layout->setSpacing(10);
  setAccessibleName(label);
  name_label = new QLabel(label, this);
  name_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The labels take no mouse input, so a press anywhere on the row lands on the row itself.
  name_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  check_label = new QLabel(QStringLiteral("✓"), this);
  check_label->setFixedWidth(18);
  check_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  check_label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  layout->addWidget(name_label, 1);
  layout->addWidget(check_label);
  // Also gives the row its first style sheet; set_hovered(false) would return early here, as the
  // flag is already false.
  set_selected(false);
}

void LanguageMenuItem::set_selected(bool selected) {
  _selected = selected;
  check_label->setVisible(selected);
  _apply_style();
}

void LanguageMenuItem::set_hovered(bool hovered) {
  // Spares a new style sheet when nothing changes, as for most rows when _hover_only goes through
  // them all.
  if (hovered == _hovered) return;
  _hovered = hovered;
  _apply_style();
}

void LanguageMenuItem::enterEvent(QEnterEvent* event) {
  set_hovered(true);
  QFrame::enterEvent(event);
}

void LanguageMenuItem::leaveEvent(QEvent* event) {
  set_hovered(false);
  QFrame::leaveEvent(event);
}

void LanguageMenuItem::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    emit clicked(language);
    event->accept();
    return;
  }
  QFrame::mousePressEvent(event);
}

// The row's rule names its object because QLabel is a QFrame too: a bare QFrame selector would
// also match the labels inside.
void LanguageMenuItem::_apply_style() {
  const QString background = _hovered ? QStringLiteral("#f3f4f6") : QStringLiteral("transparent");
  const QString weight = _selected ? QStringLiteral("700") : QStringLiteral("500");
  setStyleSheet(QStringLiteral("QFrame#languageMenuItem { background: ") + background +
                QStringLiteral("; border: none; border-radius: 8px; }QLabel { background: transparent; border: none; "
                               "color: #111827; font-size: 14px; font-weight: ") +
                weight + QStringLiteral("; }"));
  // The check mark's own sheet wins over the row's QLabel rule, so its size and weight do not
  // follow the selection.
  check_label->setStyleSheet(
      QStringLiteral("background: transparent; border: none; color: #111827; font-size: 15px; font-weight: 800;"));
}

LanguageSelector::LanguageSelector(AppController* controller, QWidget* parent) : QPushButton(parent), controller(controller) {
  setObjectName(QStringLiteral("languageSelector"));
  setCursor(Qt::PointingHandCursor);
  setFixedSize(224, 38);
  setText(QString());

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(12, 0, 10, 0);
  layout->setSpacing(8);
  icon_label = new QLabel(QStringLiteral("🌐"), this);
  icon_label->setFixedWidth(22);
  icon_label->setAlignment(Qt::AlignCenter);
  icon_label->setStyleSheet(QStringLiteral("background: transparent; border: none; font-size: 15px;"));
  current_label = new QLabel(this);
  current_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  current_label->setStyleSheet(
      QStringLiteral("background: transparent; border: none; color: #111827; font-size: 15px; font-weight: 650;"));
  arrow_label = new QLabel(QStringLiteral("▾"), this);
  arrow_label->setFixedWidth(16);
  arrow_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  arrow_label->setStyleSheet(
      QStringLiteral("background: transparent; border: none; color: #64748b; font-size: 13px; font-weight: 700;"));
  // The labels cover the button, so clicks must pass through them to reach it.
  for (QLabel* label : {icon_label, current_label, arrow_label}) label->setAttribute(Qt::WA_TransparentForMouseEvents, true);
  layout->addWidget(icon_label);
  layout->addWidget(current_label, 1);
  layout->addWidget(arrow_label);

  connect(this, &QPushButton::clicked, this, &LanguageSelector::_toggle_popup);
  // Asks the controller for its language at once, so the controller must be able to answer when
  // the selector is made.
  refresh();
}

LanguageSelector::~LanguageSelector() = default;

QString LanguageSelector::_label_for_language(const QString& language) {
  for (const auto& [code, label] : languages) {
    if (language == QLatin1String(code)) return QString::fromUtf8(label);
  }
  // Codes must match exactly: "zh" is not "zh-CN" and falls back to the first entry, "English".
  return QString::fromUtf8(languages.front().second);
}

void LanguageSelector::refresh() {
  const QString current = util::qstr(controller->current_language());
  current_label->setText(_label_for_language(current));
  // The button's own text is empty, so assistive tools get the language from this name.
  setAccessibleName(current_label->text());
  // Does nothing before the popup is first built. Rows compare the code itself, so a code outside
  // the table leaves every row unchecked while the button shows the fallback name.
  for (LanguageMenuItem* item : _items) item->set_selected(item->language == current);
}

void LanguageSelector::hide_popup() {
  if (_popup) _popup->hide();
}

void LanguageSelector::_toggle_popup() {
  if (_popup && _popup->isVisible()) {
    _popup->hide();
    return;
  }
  _show_popup();
}

void LanguageSelector::_show_popup() {
  if (!_popup) _popup = _build_popup();
  // Must come before the loop below, which reads the selected flags; it also picks up a language
  // changed while the popup was closed.
  refresh();
  // The keyboard starts on the current language.
  for (LanguageMenuItem* item : _items) item->set_hovered(item->selected());
  if (_popup_panel) _popup_panel->setFixedWidth(width() + 8);
  _popup->adjustSize();
  // Centres the panel under the button. The popup's left margin is 10, so the panel starts at -14
  // + 10 = -4, and with a width of 224 + 8 = 232 it ends at 228, 4 past the button on each side. A
  // change to the margins in _build_popup needs a matching change here.
  _popup->move(mapToGlobal(QPoint(-14, height() + 4)));
  _popup->show();
  _popup->raise();
}

// The popup is a window without a parent, so the unique_ptr alone owns it. The panel and rows are
// its children and go with it; _popup_panel and _items only point at them.
std::unique_ptr<QFrame> LanguageSelector::_build_popup() {
  auto popup = std::make_unique<QFrame>(nullptr, Qt::Popup | Qt::FramelessWindowHint);
  popup->setObjectName(QStringLiteral("languagePopupWindow"));
  // Only the panel is drawn opaque; its rounded corners and the shadow in the margins lie over
  // whatever is behind the window.
  popup->setAttribute(Qt::WA_TranslucentBackground, true);
  popup->setAttribute(Qt::WA_StyledBackground, false);
  // A press on this button while the popup is open closes the popup; it must not then reach
  // the button as well, which would open the popup again at once.
  popup->installEventFilter(this);

  auto* outer = new QVBoxLayout(popup.get());
  outer->setContentsMargins(10, 10, 10, 12);
  outer->setSpacing(0);

  auto* panel = new QFrame(popup.get());
  panel->setObjectName(QStringLiteral("languagePopupPanel"));
  panel->setAttribute(Qt::WA_StyledBackground, true);
  panel->setFixedWidth(width() + 8);
  add_drop_shadow(panel, 22, 8, QColor(15, 23, 42, 42));

  auto* inner = new QVBoxLayout(panel);
  inner->setContentsMargins(6, 6, 6, 6);
  inner->setSpacing(2);
  popup->setStyleSheet(QStringLiteral(
      "QFrame#languagePopupWindow { background: transparent; border: none; }QFrame#languagePopupPanel { background: "
      "#ffffff; border: 1px solid #e5e7eb; border-radius: 12px; }"));

  _items.clear();
  for (const auto& [code, label] : languages) {
    auto* item = new LanguageMenuItem(QString::fromUtf8(code), QString::fromUtf8(label), panel);
    connect(item, &LanguageMenuItem::clicked, this, &LanguageSelector::_select_language);
    // Brings the row's Enter events to eventFilter, which clears the hover of the other rows.
    item->installEventFilter(this);
    inner->addWidget(item);
    _items.push_back(item);
  }
  outer->addWidget(panel);
  _popup_panel = panel;
  return popup;
}

void LanguageSelector::_select_language(const QString& language) {
  // A catalogue that cannot be read or a state that cannot be saved goes to the handler of
  // uncaught failures; the selector then stays as it was, popup open.
  async::guarded([this, language] {
    controller->set_language(util::str(language));
    refresh();
    hide_popup();
  })();
}

// Moves from the hovered row and wraps at both ends: of three rows, Up from 0 goes to 2 and Down
// from 2 goes to 0. With none hovered, at is -1, and Up takes the last row, Down the first. The
// list must not be empty, which eventFilter checks before calling. True means the key is used up.
bool LanguageSelector::_navigate(QKeyEvent* event) {
  const auto hovered = std::find_if(_items.begin(), _items.end(), [](LanguageMenuItem* item) { return item->hovered(); });
  const int count = static_cast<int>(_items.size());
  const int at = hovered == _items.end() ? -1 : static_cast<int>(hovered - _items.begin());
  switch (event->key()) {
    case Qt::Key_Up:
      _hover_only(_items[static_cast<std::size_t>(at <= 0 ? count - 1 : at - 1)]);
      return true;
    case Qt::Key_Down:
      _hover_only(_items[static_cast<std::size_t>(at < 0 || at + 1 == count ? 0 : at + 1)]);
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // With no row hovered the key is still used up, but nothing is chosen.
      if (at >= 0) _select_language(_items[static_cast<std::size_t>(at)]->language);
      return true;
    default:
      return false;  // Escape closes the popup, as for any popup
  }
}

void LanguageSelector::_hover_only(LanguageMenuItem* row) {
  for (LanguageMenuItem* item : _items) item->set_hovered(item == row);
}

bool LanguageSelector::eventFilter(QObject* watched, QEvent* event) {
  // _popup is still null while _build_popup runs, though the filter is already installed by then,
  // hence the check for null.
  if (_popup && watched == _popup.get() && event->type() == QEvent::KeyPress && !_items.empty()) {
    if (_navigate(static_cast<QKeyEvent*>(event))) return true;
  }
  // The mouse takes over from the keyboard: one row looks hovered at a time.
  if (event->type() == QEvent::Enter) {
    // The popup's own Enter events come here too; the cast yields null for them.
    if (auto* row = qobject_cast<LanguageMenuItem*>(watched)) _hover_only(row);
  }
  if (_popup && watched == _popup.get() && event->type() == QEvent::MouseButtonPress) {
    const auto* press = static_cast<QMouseEvent*>(event);
    // The open popup receives presses made outside it, so the position is taken through global
    // coordinates into the button's own.
    const bool on_button = rect().contains(mapFromGlobal(press->globalPosition().toPoint()));
    // Set anew at each press: one on the button is not replayed after the popup closes, while one
    // elsewhere clears the attribute again.
    _popup->setAttribute(Qt::WA_NoMouseReplay, on_button);
  }
  return QPushButton::eventFilter(watched, event);
}

}  // namespace quorvane
