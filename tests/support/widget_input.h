#pragma once

// Mouse input for widget tests, sent through the top-level window as a real press would come:
// the toolkit picks the receiver (a child transparent for the mouse passes it on) and raises
// the context-menu request of a right press.

#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace quorvane::testing {

inline QWindow* window_of(QWidget* widget) {
  QWidget* top = widget->window();
  if (!top->isVisible()) top->show();
  return top->windowHandle();
}

inline QPoint window_point(QWidget* widget, QPoint local) { return widget->mapTo(widget->window(), local); }

// A press and release at `local` in `widget` (its centre by default).
inline void click_at(QWidget* widget, Qt::MouseButton button = Qt::LeftButton, QPoint local = {-1, -1}) {
  if (local == QPoint(-1, -1)) local = widget->rect().center();
  QTest::mouseClick(window_of(widget), button, {}, window_point(widget, local));
}

inline void press_at(QWidget* widget, Qt::MouseButton button = Qt::LeftButton, QPoint local = {-1, -1}) {
  if (local == QPoint(-1, -1)) local = widget->rect().center();
  QTest::mousePress(window_of(widget), button, {}, window_point(widget, local));
}

// The characters a reader sees of `text`: without the marks that only steer its direction.
inline QString without_direction_marks(QString text) {
  text.removeIf([](QChar c) { return (c >= QChar(0x2066) && c <= QChar(0x2069)) || c == QChar(0x200e) || c == QChar(0x200f); });
  return text;
}

// The widget's area as the window draws it, so that what lies outside a rounded shape shows the
// parent beneath, one pixel per logical pixel.
inline QImage rendered(QWidget* widget) {
  QWidget* top = widget->window();
  return top->grab(QRect(widget->mapTo(top, QPoint(0, 0)), widget->size())).toImage();
}

}  // namespace quorvane::testing
