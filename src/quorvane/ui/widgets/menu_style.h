#pragma once

#include <QMenu>

namespace quorvane {

// The look of the program's menus (the tray menu, a node card's menu): white, rounded, with a
// blue highlight, and see-through outside the rounded border, so that no square corners show.
void style_menu(QMenu* menu);

}  // namespace quorvane
