#pragma once

#include <QFont>
#include <QLabel>
#include <QString>

namespace quorvane {

// `text` broken at word boundaries into lines of at most `width` pixels in `font`, joined by
// "\n"; past `max_lines`, or where a single word is wider than a line, the rest is cut at its
// end with "…". Right to left, the end is the left.
QString fit_text(const QString& text, const QFont& font, int width, int max_lines);

// A label that shows its text whole within a given width, on up to `max_lines` lines, and cut
// at its end only when it truly does not fit. Refits when its font changes (a style sheet sets
// it when the label is polished).
class FittedLabel : public QLabel {
 public:
  FittedLabel(const QString& text, int width, int max_lines, QWidget* parent = nullptr);

  void set_full_text(const QString& text);
  const QString& full_text() const { return _full_text; }

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void _refit();

  QString _full_text;
  int _width;
  int _max_lines;
};

}  // namespace quorvane
