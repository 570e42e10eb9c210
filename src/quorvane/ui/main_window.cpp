#include "quorvane/ui/main_window.h"

#include "quorvane/controller.h"
#include "quorvane/util/qt_text.h"

#include <QWidget>

namespace quorvane {

MainWindow::MainWindow(AppController* controller) : controller_(controller) {
  setFixedSize(968, 636);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  setCentralWidget(new QWidget(this));
  connect(controller_, &AppController::language_changed, this, &MainWindow::refresh_texts);
  refresh_texts();
}

void MainWindow::refresh_texts() { setWindowTitle(util::qstr(controller_->text("app.title"))); }

}  // namespace quorvane
