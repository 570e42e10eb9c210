/*
 * Converts parsed JSON values to text, truth values, integers, pairs and lists by switching on the
 * type each value holds. Strings need the most work: an integer's text is stripped and checked by
 * hand before it is parsed, and a character list is cut by looking at UTF-8 lead bytes. Refusals
 * leave as ConversionError, thrown directly or through refuse(), so a caller gets a whole result
 * or an exception. No state is kept between calls.
 */
#include "quorvane/util/py_convert.h"

#include "quorvane/util/json_writer.h"
#include "quorvane/util/text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace quorvane::util {

namespace {

const char* kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "an array";
    case Json::value_t::object: return "an object";
    case Json::value_t::binary: return "binary data";
    case Json::value_t::discarded: return "a discarded value";
    // Signed, unsigned and floating-point numbers are separate JSON types and share this one name.
    default: return "a number";
  }
}

// Because it never returns, a switch in a function with a result can end in refuse() without a
// return statement.
[[noreturn]] void refuse(const Json& value, const char* target) {
  throw ConversionError(std::string("cannot convert ") + kind_name(value) + " to " + target);
}

std::int64_t int_from_text(const std::string& text) {
  const std::string digits = strip(text);
  std::string_view view = digits;
  // from_chars accepts no leading "+", so it is taken off here.
  if (!view.empty() && view.front() == '+') view.remove_prefix(1);
  // from_chars takes a leading "-" itself; a sign must be followed by digits only.
  const bool negative = !view.empty() && view.front() == '-';
  const std::string_view unsigned_part = negative ? view.substr(1) : view;
  const bool all_digits = !unsigned_part.empty() &&
                          unsigned_part.find_first_not_of("0123456789") == std::string_view::npos;
  // For "+-5" the plus is already gone and "-5" would pass the digit test, so the first character
  // of the stripped text is looked at again to refuse two signs.
  if (!all_digits || (negative && digits.front() == '+')) {
    throw ConversionError("a string that is not an integer");
  }
  std::int64_t result = 0;
  const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), result);
  // The text is known to be digits with at most a minus, so what fails here is the range:
  // "9223372036854775808" is refused, "-9223372036854775808" still fits.
  if (error != std::errc() || end != view.data() + view.size()) {
    throw ConversionError("a string whose integer is out of range");
  }
  return result;
}

std::int64_t int_from_double(double value) {
  // The half-open range [-2^63, 2^63) is exactly what truncation can bring into int64_t.
  constexpr double limit = 9223372036854775808.0;
  // The finiteness test catches NaN, for which both comparisons would be false. The cast below is
  // undefined outside the range, so it must come after this check. -2^63 itself is accepted, 2^63
  // is not.
  if (!std::isfinite(value) || std::trunc(value) >= limit || std::trunc(value) < -limit) {
    throw ConversionError("a number out of the integer range");
  }
  return static_cast<std::int64_t>(std::trunc(value));
}

// Byte length of the UTF-8 character that starts with `lead` (strings from the JSON reader are
// valid UTF-8).
std::size_t utf8_length(unsigned char lead) {
  // Only the lead byte is looked at, so the caller must stand at the start of a character: 0xC3
  // gives 2, 0xE4 gives 3.
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string py_str(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float: return python_float_repr(value.get<double>());
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::null: return "None";
    default: return dump_json(value, JsonStyle::OneLine);
  }
}

bool py_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    // NaN differs from zero and so counts as true; -0.0 equals zero and counts as false.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

std::int64_t py_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer: return value.get<std::int64_t>();
    case Json::value_t::number_unsigned: {
      const auto number = value.get<std::uint64_t>();
      // The limit is cast to unsigned so that both sides of the comparison have the same type.
      if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw ConversionError("an integer out of range");
      }
      return static_cast<std::int64_t>(number);
    }
    case Json::value_t::number_float: return int_from_double(value.get<double>());
    case Json::value_t::boolean: return value.get<bool>() ? 1 : 0;
    case Json::value_t::string: return int_from_text(value.get_ref<const std::string&>());
    default: refuse(value, "an integer");
  }
}

std::vector<std::pair<Json, Json>> py_dict_items(const Json& value) {
  std::vector<std::pair<Json, Json>> items;
  // Where each key sits, so that a long list is read in linear time: text keys by their text,
  // the few others (numbers, booleans, null) by a look at each.
  std::unordered_map<std::string, std::size_t> text_keys;
  std::vector<std::size_t> other_keys;
  auto put = [&](const Json& key, const Json& item) {
    if (key.is_array() || key.is_object()) throw ConversionError("an array or object cannot be a mapping key");
    if (key.is_string()) {
      // The position stored is the one the pair takes when it is appended at the end of this
      // lambda, so nothing may be added to the items in between. With [["a",1],["b",2],["a",3]]
      // the third pair finds position 0 and overwrites the 1, giving a=3, b=2.
      auto [slot, added] = text_keys.try_emplace(key.get_ref<const std::string&>(), items.size());
      if (!added) {
        items[slot->second].second = item;
        return;
      }
    } else {
      for (std::size_t position : other_keys) {
        // JSON equality compares numbers across their types, so the keys 1 and 1.0 are one key,
        // and the first spelling stays.
        if (items[position].first == key) {
          items[position].second = item;
          return;
        }
      }
      other_keys.push_back(items.size());
    }
    items.emplace_back(key, item);
  };
  if (value.is_object()) {
    // An object's keys are distinct already.
    items.reserve(value.size());
    for (const auto& [key, item] : value.items()) items.emplace_back(key, item);
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!element.is_array() || element.size() != 2) {
        throw ConversionError(std::string("a mapping's array must hold two-element arrays, not ") + kind_name(element));
      }
      put(element[0], element[1]);
    }
  } else if (!(value.is_string() && value.get_ref<const std::string&>().empty())) {
    refuse(value, "a mapping");
  }
  return items;
}

std::vector<Json> py_list(const Json& value) {
  std::vector<Json> elements;
  if (value.is_array()) {
    elements.assign(value.begin(), value.end());
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) elements.emplace_back(key);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (std::size_t i = 0; i < text.size();) {
      // The length is capped at what is left, so the index never passes the end of the text. "aé"
      // holds three bytes and gives two elements, of one and two bytes.
      const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(text[i])), text.size() - i);
      elements.emplace_back(text.substr(i, length));
      i += length;
    }
  } else {
    refuse(value, "a sequence");
  }
  return elements;
}

std::string text_member(const Json& object, std::string_view key, std::string_view fallback) {
  const auto found = object.find(key);
  // An absent key and a null share the fallback, while an empty string is a value and is returned
  // as it is.
  if (found == object.end() || found->is_null()) return std::string(fallback);
  return py_str(*found);
}

}  // namespace quorvane::util
