#include "quorvane/util/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvane {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Length of the well-formed UTF-8 sequence starting at text[pos], or 0 when it is not one.
// On 0, `invalid_length` is the maximal subpart that still looked like the start of a sequence
// (at least one byte): that whole subpart becomes one U+FFFD, as Python's "replace" decoding does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos, std::size_t& invalid_length) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = 0;
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;  // overlong
    if (lead == 0xED) second_high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;  // overlong
    if (lead == 0xF4) second_high = 0x8F;  // above U+10FFFF
  } else {
    invalid_length = 1;
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const std::size_t at = pos + i;
    const bool in_range = at < text.size() && [&] {
      const auto byte = static_cast<unsigned char>(text[at]);
      return i == 1 ? byte >= second_low && byte <= second_high : byte >= 0x80 && byte <= 0xBF;
    }();
    if (!in_range) {
      invalid_length = i;
      return 0;
    }
  }
  return length;
}

// Strings are escaped as Python does with ensure_ascii=False. Strings that arrive from outside
// may hold invalid UTF-8; each invalid sequence is written as U+FFFD so that the output is
// always valid UTF-8 (Python itself could never hold such a string).
void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x80) {
      std::size_t invalid_length = 0;
      if (const std::size_t length = utf8_sequence_length(text, pos, invalid_length)) {
        out.append(text.substr(pos, length));
        pos += length;
      } else {
        out.append(kReplacementCharacter);
        pos += invalid_length;
      }
      continue;
    }
    switch (byte) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      default:
        if (byte < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0x0F]);
        } else {
          out.push_back(static_cast<char>(byte));
        }
    }
    ++pos;
  }
  out.push_back('"');
}

void append_json_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
  } else if (std::isinf(value)) {
    out.append(value < 0 ? "-Infinity" : "Infinity");
  } else {
    out.append(python_float_repr(value));
  }
}

// Walks the document with an explicit stack rather than recursion, so that a deeply nested
// document read from outside cannot exhaust the call stack.
template <typename Json>
class Writer {
 public:
  explicit Writer(JsonStyle style)
      : indented_(style == JsonStyle::Indented),
        item_separator_(style == JsonStyle::OneLine ? ", " : ","),
        key_separator_(style == JsonStyle::Compact ? ":" : ": ") {}

  std::string write(const Json& root) {
    open(root);
    while (!stack_.empty()) {
      Frame& frame = stack_.back();
      if (frame.next == frame.end) {
        const bool object = frame.object;
        stack_.pop_back();
        new_line();
        out_.push_back(object ? '}' : ']');
        continue;
      }
      if (frame.next != frame.begin) out_.append(item_separator_);
      new_line();
      if (frame.object) {
        append_string(out_, frame.next.key());
        out_.append(key_separator_);
      }
      const Json& child = *frame.next;
      ++frame.next;
      open(child);  // may grow the stack: `frame` is not used past this point
    }
    return std::move(out_);
  }

 private:
  using Iterator = typename Json::const_iterator;
  struct Frame {
    Iterator begin;
    Iterator next;
    Iterator end;
    bool object;
  };

  // Writes a scalar or an empty container whole; opens a non-empty container for the loop.
  void open(const Json& value) {
    switch (value.type()) {
      case nlohmann::json::value_t::object:
      case nlohmann::json::value_t::array: {
        const bool object = value.is_object();
        if (value.empty()) {
          out_.append(object ? "{}" : "[]");
        } else {
          out_.push_back(object ? '{' : '[');
          stack_.push_back(Frame{value.cbegin(), value.cbegin(), value.cend(), object});
        }
        break;
      }
      case nlohmann::json::value_t::string:
        append_string(out_, value.template get_ref<const typename Json::string_t&>());
        break;
      case nlohmann::json::value_t::boolean:
        out_.append(value.template get<bool>() ? "true" : "false");
        break;
      case nlohmann::json::value_t::null:
        out_.append("null");
        break;
      case nlohmann::json::value_t::number_integer:
        append_integer(out_, value.template get<std::int64_t>());
        break;
      case nlohmann::json::value_t::number_unsigned:
        append_integer(out_, value.template get<std::uint64_t>());
        break;
      case nlohmann::json::value_t::number_float:
        append_json_float(out_, value.template get<double>());
        break;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        throw std::invalid_argument("A binary or discarded value cannot be written as JSON");
    }
  }

  void new_line() {
    if (!indented_) return;
    out_.push_back('\n');
    out_.append(2 * stack_.size(), ' ');
  }

  const bool indented_;
  const std::string_view item_separator_;
  const std::string_view key_separator_;
  std::string out_;
  std::vector<Frame> stack_;
};

}  // namespace

std::string dump_json(const nlohmann::ordered_json& value, JsonStyle style) {
  return Writer<nlohmann::ordered_json>(style).write(value);
}

std::string dump_json(const nlohmann::json& value, JsonStyle style) {
  return Writer<nlohmann::json>(style).write(value);
}

std::string python_float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // The shortest round-trip form in scientific notation: "d[.ddd]e±XX".
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                    std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e_at = scientific.find('e');
  std::string digits(scientific.substr(0, e_at));
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  int exponent = 0;
  std::from_chars(scientific.data() + e_at + 2, scientific.data() + scientific.size(), exponent);
  if (scientific[e_at + 1] == '-') exponent = -exponent;

  std::string out = std::signbit(value) ? "-" : "";
  if (exponent >= -4 && exponent <= 15) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else {
      const auto integer_digits = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integer_digits) {
        out.append(digits);
        out.append(integer_digits - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, integer_digits);
        out.push_back('.');
        out.append(digits, integer_digits);
      }
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exponent < 0 ? '-' : '+');
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out.push_back('0');
    append_integer(out, magnitude);
  }
  return out;
}

}  // namespace quorvane
