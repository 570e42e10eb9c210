#pragma once

#include <QLabel>
#include <QString>

namespace quorvane {

// A message in as many lines as the label's height holds (one at least), wrapped at word
// boundaries to its width. Of a longer message the last line shows the end, after an
// ellipsis, and the tooltip the whole.
class StatusLine : public QLabel {
  Q_OBJECT

 public:
  explicit StatusLine(QWidget* parent = nullptr);

  // An empty message leaves the line blank.
  void set_message(const QString& message);
  const QString& message() const { return _message; }

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Lays the message out for the current size and font.
  void _fit();

  QString _message;
};

}  // namespace quorvane
