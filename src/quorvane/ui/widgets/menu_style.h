#pragma once

#include <QMenu>

namespace quorvane {

// The look of the program's menus (the tray menu, a node card's menu): white, rounded, with a
// blue highlight. The window behind the rounded border is see-through, so that no square
// corners show around it.
void style_menu(QMenu* menu);

}  // namespace quorvane
