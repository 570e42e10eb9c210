#include "quorvane/ui/widgets/status_line.h"

#include <QEvent>
#include <QStringList>
#include <QTextLayout>

#include <algorithm>

namespace quorvane {

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

void StatusLine::set_message(const QString& message) {
  _message = message;
  _fit();
}

void StatusLine::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A style sheet sets the font only when the label is polished.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) _fit();
}

void StatusLine::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  _fit();
}

void StatusLine::_fit() {
  const QRect area = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
  const int width = std::max(1, area.width());
  const int max_lines = std::max(1, area.height() / std::max(1, fontMetrics().lineSpacing()));
  // Line breaks of the message's own would not count against the line limit.
  const QString text = _message.simplified();
  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  QStringList lines;
  bool cut = false;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    if (lines.size() + 1 == max_lines) {
      // The last line takes the rest. Shortened, it keeps the end: a failure names its cause
      // last ("... bind: address already in use").
      const QString rest = text.mid(line.textStart());
      const QString shown = fontMetrics().elidedText(rest, Qt::ElideLeft, width);
      cut = shown != rest;
      lines.append(shown);
      break;
    }
    lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  setText(lines.join(QLatin1Char('\n')));
  setToolTip(cut ? _message : QString());
}

}  // namespace quorvane
