#include "quorvane/ui/widgets/status_line.h"

#include <QEvent>
#include <QTextLayout>

#include <algorithm>

namespace quorvane {

namespace {

const QString ELLIPSIS = QStringLiteral("…");
// Of a long detail the tooltip keeps this many characters, its end.
constexpr qsizetype TOOLTIP_DETAIL_LIMIT = 600;

QString joined(const QString& lead, const QString& detail, QChar separator = QLatin1Char(' ')) {
  if (lead.isEmpty() || detail.isEmpty()) return lead + detail;
  return lead + separator + detail;
}

// The detail keeps its own direction inside the lead's: an English failure after a Persian lead
// reads left to right, its ellipsis at its left.
QString isolated(const QString& detail) {
  if (detail.isEmpty()) return detail;
  return QChar(0x2068) + detail + QChar(0x2069);  // first strong isolate ... pop directional isolate
}

// `detail` from `cut` on, after an ellipsis when something was cut; never half a character, nor
// a blank after the ellipsis.
QString detail_from(const QString& detail, qsizetype cut) {
  if (cut == 0) return detail;
  if (cut < detail.size() && detail[cut].isLowSurrogate()) ++cut;
  while (cut < detail.size() && detail[cut].isSpace()) ++cut;
  return ELLIPSIS + detail.mid(cut);
}

QString tooltip_detail(const QString& detail) {
  if (detail.size() <= TOOLTIP_DETAIL_LIMIT) return detail;
  return detail_from(detail, detail.size() - TOOLTIP_DETAIL_LIMIT);
}

}  // namespace

StatusLine::StatusLine(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(Qt::AlignHCenter | Qt::AlignTop);
}

void StatusLine::set_message(const QString& lead, const QString& detail) {
  _lead = lead;
  _detail = detail;
  _fit();
}

QString StatusLine::message() const { return joined(_lead, _detail); }

void StatusLine::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  // A style sheet sets the font only when the label is polished.
  if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
      event->type() == QEvent::LayoutDirectionChange) {
    _fit();
  }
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
  const QString lead = _lead.simplified();
  const QString detail = _detail.simplified();
  auto lines_with_cut = [&](qsizetype cut) {
    return _wrap(joined(lead, isolated(detail_from(detail, cut))), width, max_lines + 1);
  };

  QStringList lines = lines_with_cut(0);
  const bool cut = lines.size() > max_lines;
  if (cut && !detail.isEmpty() && lines_with_cut(detail.size()).size() <= max_lines) {
    // The least cut of the detail's start that fits.
    qsizetype low = 1;
    qsizetype high = detail.size();
    while (low < high) {
      const qsizetype middle = low + (high - low) / 2;
      if (lines_with_cut(middle).size() <= max_lines) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    lines = lines_with_cut(low);
  } else if (cut) {
    lines = _wrap(joined(lead, isolated(detail)), width, max_lines, /*end_on_last=*/true);
  }
  setText(lines.join(QLatin1Char('\n')));
  setToolTip(cut ? joined(_lead, tooltip_detail(_detail), QLatin1Char('\n')) : QString());
}

QStringList StatusLine::_wrap(const QString& text, int width, int limit, bool end_on_last) const {
  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(layoutDirection());
  layout.setTextOption(option);
  QStringList lines;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid() && lines.size() < limit; line = layout.createLine()) {
    line.setLineWidth(width);
    if (end_on_last && lines.size() + 1 == limit) {
      lines.append(fontMetrics().elidedText(text.mid(line.textStart()), Qt::ElideLeft, width));
      break;
    }
    lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return lines;
}

}  // namespace quorvane
