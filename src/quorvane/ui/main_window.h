#pragma once

#include <QMainWindow>

namespace quorvane {

class AppController;

// The program's window. It reads the controller's state and re-reads it on every change signal.
class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  explicit MainWindow(AppController* controller);

 private:
  void refresh_texts();

  AppController* controller_;
};

}  // namespace quorvane
