/*
 * Decodes UTF-8 by hand and builds trimming, repair and validation on it, beside a few ASCII
 * helpers. Every decoding goes through utf8_step(), which reports a length even for an invalid
 * sequence; sanitize_utf8() uses that to move on, and is_valid_utf8() stops at the first failure.
 * strip() takes the narrower decode_utf8(), where a length of 0 means invalid, and so stops at
 * broken bytes instead of removing them.
 */
#include "quorvane/util/text.h"

#include <algorithm>
#include <cctype>

namespace quorvane::util {

namespace {

// One step through UTF-8 text: the length of the sequence at `i` and whether it is valid.
// An invalid sequence spans its longest valid-looking prefix ("maximal subpart"), so each one
// becomes a single U+FFFD, as Python and the Unicode standard decode it.
struct Utf8Step {
  // At least 1 even for an invalid sequence, so a loop that adds it always moves forward.
  std::size_t length;
  bool valid;
  char32_t code_point;
};

Utf8Step utf8_step(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // The narrowed second byte shuts out overlong forms (after E0 and F0), surrogates (after ED)
    // and code points above U+10FFFF (after F4).
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false, 0};
  }
  // The mask keeps the lead's payload bits, and each later byte adds six: E2 82 AC goes 0x2, 0x82,
  // 0x20AC.
  char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return {k, false, 0};
    unsigned char b = byte(i + k);
    unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    // The offending byte is not counted, so it is read again as a possible lead: E2 82 41 becomes
    // one U+FFFD followed by "A".
    if (b < lo || b > hi) return {k, false, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {length, true, cp};
}

std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& code_point) {
  Utf8Step step = utf8_step(s, i);
  code_point = step.code_point;
  return step.valid ? step.length : 0;
}

bool is_python_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string strip(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t n = decode_utf8(text, begin, c);
    if (n == 0 || !is_python_space(c)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t n = decode_utf8(text, start, c);
    // The character must reach exactly to the end. With a blank followed by a stray 0x80 the step
    // back lands on the blank, whose length 1 is not 2, so nothing is removed.
    if (n != end - start || !is_python_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool is_blank(std::string_view text) { return strip(text).empty(); }

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  // The parameter is unsigned char because std::tolower is undefined for negative values other
  // than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && to_lower_ascii(text.substr(0, prefix.size())) == to_lower_ascii(prefix);
}

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = text.find(separator, start);
    // Empty parts are kept: "a,,b" gives three parts, a trailing separator adds an empty one, and
    // empty text gives a single empty part.
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    Utf8Step step = utf8_step(bytes, i);
    if (step.valid) {
      out.append(bytes.substr(i, step.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Step step = utf8_step(bytes, i);
    if (!step.valid) return false;
    i += step.length;
  }
  return true;
}

}  // namespace quorvane::util
