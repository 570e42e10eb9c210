#pragma once

#include <QFrame>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QString>
#include <QWidget>

namespace quorvane {

// A two-position switch, 224 x 62: a light track, a glowing thumb that slides under the selected
// half, and two flat text buttons. Each position stands for one text value.
class SegmentedToggle : public QWidget {
  Q_OBJECT

 public:
  SegmentedToggle(const QString& left_value, const QString& right_value, QWidget* parent = nullptr);

  void set_labels(const QString& left_text, const QString& right_text);
  // Selects `value` when it is one of the two values (exact texts), sliding when `animated`;
  // never emits changed.
  void set_value(const QString& value, bool animated = false);

  const QString left_value;
  const QString right_value;
  QString current_value;
  QFrame* track;
  QFrame* thumb;
  QPushButton* left_button;
  QPushButton* right_button;

 signals:
  // Only a user's click that changes the selection.
  void changed(const QString& value);

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void _emit_change(const QString& value);
  QRect _thumb_rect() const;
  void _update_visual(bool animated);
  // Checks the button of the selected position only.
  void _update_checks();

  QPropertyAnimation* _animation;
};

}  // namespace quorvane
