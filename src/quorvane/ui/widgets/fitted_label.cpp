/*
 * Fits a text to a fixed pixel width and line count before QLabel gets it, starting each time from
 * the stored full text, so that a refit after a font change never works on text already cut.
 */
#include "quorvane/ui/widgets/fitted_label.h"

#include <QEvent>
#include <QFontMetrics>
#include <QStringList>
#include <QTextLayout>

namespace quorvane {

QString fit_text(const QString& text, const QFont& font, int width, int max_lines) {
  const QString simple = text.simplified();
  QTextLayout layout(simple, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WordWrap);
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    // The last line allowed, or one whose single word is too wide, takes all the remaining text,
    // which is elided only if it does not fit. With max_lines 2 this happens once one line is
    // stored (1 + 1 >= 2); a max_lines of 0 or less acts as 1.
    if (static_cast<int>(lines.size()) + 1 >= max_lines || line.naturalTextWidth() > width) {
      const QString rest = simple.mid(line.textStart()).trimmed();
      QString cut = QFontMetrics(font).elidedText(rest, Qt::ElideRight, width);
      // "Serene…", not "Serene …": the mark follows the last letter kept.
      if (cut.endsWith(QChar(0x2026))) cut = cut.chopped(1).trimmed() + QChar(0x2026);
      lines << cut;
      break;
    }
    lines << simple.mid(line.textStart(), line.textLength()).trimmed();
  }
  layout.endLayout();
  return lines.join(QLatin1Char('\n'));
}

FittedLabel::FittedLabel(const QString& text, int width, int max_lines, QWidget* parent)
    : QLabel(parent), _width(width), _max_lines(max_lines) {
  set_full_text(text);
}

void FittedLabel::set_full_text(const QString& text) {
  _full_text = text;
  _refit();
}

void FittedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // Line breaks were measured in the old font, so they must be found anew.
  if (event->type() == QEvent::FontChange) _refit();
}

void FittedLabel::_refit() {
  const QString shown = fit_text(_full_text, font(), _width, _max_lines);
  setText(shown);
  // What was cut can still be read in full.
  setToolTip(QString(shown).replace(QLatin1Char('\n'), QLatin1Char(' ')) == _full_text.simplified() ? QString() : _full_text);
}

}  // namespace quorvane
