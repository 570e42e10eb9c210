#include "quorvane/ui/readable_text.h"

namespace quorvane {

namespace {

constexpr char16_t ESC = 0x1b;
constexpr char16_t BEL = 0x07;
constexpr char16_t CSI_8BIT = 0x9b;

bool in_range(char16_t c, char16_t first, char16_t last) { return c >= first && c <= last; }

// The end of a control sequence's parameters and intermediates (ECMA-48): the index after its
// final byte, or the end of the text when it has none.
qsizetype after_csi(const QString& text, qsizetype i) {
  while (i < text.size() && in_range(text[i].unicode(), 0x20, 0x3f)) ++i;
  return i < text.size() && in_range(text[i].unicode(), 0x40, 0x7e) ? i + 1 : i;
}

// The end of a control string (OSC, DCS, SOS, PM, APC), which BEL or ST (ESC \) closes.
qsizetype after_string(const QString& text, qsizetype i) {
  for (; i < text.size(); ++i) {
    if (text[i] == BEL) return i + 1;
    if (text[i] == ESC && i + 1 < text.size() && text[i + 1] == u'\\') return i + 2;
  }
  return i;
}

// The index after the escape sequence that starts at `i` with ESC.
qsizetype after_escape(const QString& text, qsizetype i) {
  if (++i >= text.size()) return i;
  const char16_t kind = text[i].unicode();
  if (kind == u'[') return after_csi(text, i + 1);
  if (kind == u']' || kind == u'P' || kind == u'X' || kind == u'^' || kind == u'_') return after_string(text, i + 1);
  // nF sequences (ESC ( B ...): intermediates, then one final byte.
  while (i < text.size() && in_range(text[i].unicode(), 0x20, 0x2f)) ++i;
  return i < text.size() ? i + 1 : i;
}

}  // namespace

QString readable_text(const QString& text) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size();) {
    const char16_t c = text[i].unicode();
    if (c == ESC) {
      i = after_escape(text, i);
      continue;
    }
    if (c == CSI_8BIT) {
      i = after_csi(text, i + 1);
      continue;
    }
    ++i;
    if (c == u'\r') {
      out += u'\n';
      if (i < text.size() && text[i] == u'\n') ++i;
    } else if (c == u'\t') {
      out += u' ';
    } else if (c == u'\n' || !(c < 0x20 || in_range(c, 0x7f, 0x9f))) {
      out += QChar(c);
    }
  }
  return out;
}

}  // namespace quorvane
