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
  // Line breaks of the message's own would not count against the room.
  const QString lead = _lead.simplified();
  const QString detail = _detail.simplified();
  auto with_cut = [&](qsizetype cut) { return _wrap(joined(lead, isolated(detail_from(detail, cut)))); };

  Wrapped shown = with_cut(0);
  const bool cut = !shown.whole;
  if (cut && !detail.isEmpty() && with_cut(detail.size()).whole) {
    // The least cut of the detail's start that fits.
    qsizetype low = 1;
    qsizetype high = detail.size();
    while (low < high) {
      const qsizetype middle = low + (high - low) / 2;
      if (with_cut(middle).whole) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    shown = with_cut(low);
  } else if (cut) {
    shown = _wrap(joined(lead, isolated(detail)), /*end_on_last=*/true);
  }
  setText(shown.lines.join(QLatin1Char('\n')));
  setToolTip(cut ? joined(_lead, tooltip_detail(_detail), QLatin1Char('\n')) : QString());
}

StatusLine::Wrapped StatusLine::_wrap(const QString& text, bool end_on_last) const {
  const QRect area = contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
  QTextLayout layout(text, font());
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setTextDirection(layoutDirection());
  layout.setTextOption(option);
  Wrapped wrapped{{}, true};
  // Heights line by line: a line with Chinese in it stands taller than one in Latin letters.
  qreal used = 0;
  qsizetype last_start = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(1, area.width()));
    if (!wrapped.lines.isEmpty() && used + line.height() > area.height()) {
      wrapped.whole = false;
      if (end_on_last) {
        wrapped.lines.last() = fontMetrics().elidedText(text.mid(last_start), Qt::ElideLeft, std::max(1, area.width()));
      }
      break;
    }
    used += line.height();
    last_start = line.textStart();
    wrapped.lines.append(text.mid(line.textStart(), line.textLength()).trimmed());
  }
  layout.endLayout();
  return wrapped;
}

}  // namespace quorvane
