#pragma once

#include <QLabel>
#include <QString>
#include <QStringList>

namespace quorvane {

// A message in as many lines as the label's height holds (one at least), wrapped at word
// boundaries to its width. A message is a lead in the window's own words and a detail, such as
// a failure's own text; either may be empty. When the message does not fit, the detail gives way
// at its start, after an ellipsis, so that the lead and the end of the detail stay: a failure
// names its cause last ("... bind: address already in use"). One that does not fit even so
// keeps its start and its end. The tooltip then holds the whole, its detail cut to its last few
// hundred characters.
class StatusLine : public QLabel {
  Q_OBJECT

 public:
  explicit StatusLine(QWidget* parent = nullptr);

  // An empty message leaves the line blank.
  void set_message(const QString& lead, const QString& detail = QString());
  // The whole message: the lead, a blank and the detail.
  QString message() const;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Lays the message out for the current size and font.
  void _fit();
  struct Wrapped {
    QStringList lines;
    bool whole;  // the lines hold all of the text
  };
  // The lines of `text` wrapped to the label's width, as many as its height holds (one at
  // least); with `end_on_last`, the last of them shows the text's end after an ellipsis.
  Wrapped _wrap(const QString& text, bool end_on_last = false) const;

  QString _lead;
  QString _detail;
};

}  // namespace quorvane
