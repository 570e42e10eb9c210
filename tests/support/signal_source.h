#pragma once

#include <QObject>
#include <QString>

namespace quorvane::testing {

// A sender whose signals a test emits by hand.
class SignalSource : public QObject {
  Q_OBJECT

 public:
  void fire(int value) { emit fired(value); }
  void fire_text(const QString& text) { emit text_fired(text); }

 signals:
  void fired(int value);
  void text_fired(const QString& text);
};

}  // namespace quorvane::testing
