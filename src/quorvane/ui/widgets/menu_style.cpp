#include "quorvane/ui/widgets/menu_style.h"

namespace quorvane {

namespace {

const QString MENU_STYLE = QStringLiteral(
    "QMenu { background: white; border: 1px solid #dbe1e8; border-radius: 12px; padding: 6px; }"
    "QMenu::item { padding: 7px 16px; border-radius: 8px; font-size: 11px; }"
    "QMenu::item:selected { background: #e8f2ff; color: #1677ff; }");

}  // namespace

void style_menu(QMenu* menu) {
  menu->setStyleSheet(MENU_STYLE);
  // Only the rounded border is drawn: outside it the window is see-through, as the language
  // popup's is (Windows composes every window; an X11 desktop needs a compositing manager).
  menu->setWindowFlag(Qt::FramelessWindowHint, true);
  menu->setWindowFlag(Qt::NoDropShadowWindowHint, true);
  menu->setAttribute(Qt::WA_TranslucentBackground, true);
}

}  // namespace quorvane
