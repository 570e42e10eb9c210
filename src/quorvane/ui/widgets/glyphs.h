#pragma once

// Symbols painted at paint time, so that they follow the widget's size and need no image files.
// All three let mouse events through to the widget beneath them.

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace quorvane {

// The power symbol: an open circle with a vertical stroke through its gap at the top.
class PowerGlyph : public QWidget {
  Q_OBJECT

 public:
  explicit PowerGlyph(QWidget* parent = nullptr);

  // Takes a QColor or a colour name such as "#111111"; repaints.
  void set_color(const QColor& color);
  QColor color() const { return _color; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
};

// Three horizontal bars.
class MenuGlyph : public QWidget {
  Q_OBJECT

 public:
  explicit MenuGlyph(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QColor _color;
};

// An 18 x 18 busy indicator: an open arc that turns while running. A new spinner is shown as a
// still arc until its owner calls start or stop.
class SpinnerGlyph : public QWidget {
  Q_OBJECT

 public:
  explicit SpinnerGlyph(QWidget* parent = nullptr);

  // Shows the glyph and keeps it turning; a running spinner keeps its timer's phase.
  void start();
  // Hides the glyph and freezes the angle, from which the next start resumes.
  void stop();
  bool running() const { return _timer->isActive(); }
  // Start angle of the arc in degrees, 0..359.
  int angle() const { return _angle; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void _tick();

  int _angle = 0;
  QTimer* _timer;
};

}  // namespace quorvane
