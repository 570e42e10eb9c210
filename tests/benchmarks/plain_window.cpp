// The yardstick of the first-frame benchmark: a plain Qt window of the program's size and style,
// with nothing in it.

#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  QMainWindow window;
  window.setFixedSize(968, 636);
  window.show();
  return QApplication::exec();
}
