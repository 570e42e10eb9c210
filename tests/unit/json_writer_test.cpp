/*
 * Holds dump_json to fixed texts in its Indented, OneLine and Compact styles, and
 * python_float_repr to a table of values. One shared document passes through all three styles, so
 * layout, escaping and member order are compared on the same input. The other tests build small
 * values of their own for what that document lacks: non-finite floats, sorted objects, broken
 * UTF-8, extreme depth and binary data. The tests keep no state between them, so they can run in
 * any order.
 */
#include "quorvane/util/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>

using quorvane::dump_json;
using quorvane::JsonStyle;
using quorvane::python_float_repr;
using nlohmann::ordered_json;

namespace {

// Members deliberately out of alphabetical order: the writer must keep insertion order.
const ordered_json& sample_document() {
  // The raw literal leaves the escapes to the JSON parser, so "ctl" holds real control characters
  // by the time it is written. 18446744073709551615 is the largest unsigned 64-bit value and would
  // not survive a signed integer or a double.
  static const ordered_json document = ordered_json::parse(R"({
    "name": "日本", "city": "Año", "quote": "say \"hi\" C:\\dir",
    "ctl": "\u0001\u001f\u007f\u2028\t\n\r\b\f",
    "empty_object": {}, "empty_array": [],
    "nested": {"list": [1, -2, 18446744073709551615, 2.5, true, false, null, {"deep": [[], {}]}]}
  })");
  return document;
}

// The goldens below were produced by Python 3's json.dumps(..., ensure_ascii=False).
TEST(JsonWriter, IndentedMatchesPythonIndent2) {
  // DEL and U+2028 are expected as they are, while other control characters are escaped. The raw
  // literal is therefore interrupted for them: inside it, \x7f would stay four characters.
  EXPECT_EQ(dump_json(sample_document(), JsonStyle::Indented), R"({
  "name": "日本",
  "city": "Año",
  "quote": "say \"hi\" C:\\dir",
  "ctl": "\u0001\u001f)" "\x7f\u2028" R"(\t\n\r\b\f",
  "empty_object": {},
  "empty_array": [],
  "nested": {
    "list": [
      1,
      -2,
      18446744073709551615,
      2.5,
      true,
      false,
      null,
      {
        "deep": [
          [],
          {}
        ]
      }
    ]
  }
})");
}

TEST(JsonWriter, OneLineAndCompactMatchPythonSeparators) {
  EXPECT_EQ(dump_json(sample_document(), JsonStyle::OneLine),
            R"({"name": "日本", "city": "Año", "quote": "say \"hi\" C:\\dir", )"
            R"("ctl": "\u0001\u001f)" "\x7f\u2028" R"(\t\n\r\b\f", "empty_object": {}, "empty_array": [], )"
            R"("nested": {"list": [1, -2, 18446744073709551615, 2.5, true, false, null, {"deep": [[], {}]}]}})");
  EXPECT_EQ(dump_json(sample_document(), JsonStyle::Compact),
            R"({"name":"日本","city":"Año","quote":"say \"hi\" C:\\dir",)"
            R"("ctl":"\u0001\u001f)" "\x7f\u2028" R"(\t\n\r\b\f","empty_object":{},"empty_array":[],)"
            R"("nested":{"list":[1,-2,18446744073709551615,2.5,true,false,null,{"deep":[[],{}]}]}})");
}

TEST(JsonWriter, ScalarsAndEmptyContainersAtTheTop) {
  struct Case {
    ordered_json value;
    const char* indented;
  };
  // A container is broken over lines only when it has elements: in "[[]]" the outer array is, the
  // inner one stays "[]". No newline follows the value.
  const Case cases[] = {
      {ordered_json::object(), "{}"},
      {ordered_json::array(), "[]"},
      {ordered_json(5), "5"},
      {ordered_json("x"), "\"x\""},
      {ordered_json(nullptr), "null"},
      {ordered_json::parse("[[]]"), "[\n  []\n]"},
  };
  for (const Case& c : cases) EXPECT_EQ(dump_json(c.value, JsonStyle::Indented), c.indented);
}

TEST(JsonWriter, NonFiniteFloatsAsPythonAllowNan) {
  // The library's own dump writes non-finite numbers as null, so these names must come from this
  // writer. Negative zero keeps its sign.
  const ordered_json value = {std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), -0.0};
  EXPECT_EQ(dump_json(value, JsonStyle::OneLine), "[NaN, Infinity, -Infinity, -0.0]");
}

// nlohmann::json sorts keys as it stores them, so the writer meets "a" before "b" without sorting
// anything itself. The 1.0 must stay a float and not shrink to 1.
TEST(JsonWriter, PlainJsonIsWrittenInItsSortedOrder) {
  EXPECT_EQ(dump_json(nlohmann::json::parse(R"({"b": 1.0, "a": {"d": [], "c": "é"}})"), JsonStyle::Compact),
            R"({"a":{"c":"é","d":[]},"b":1.0})");
}

// Python's bytes.decode("utf-8", "replace"): one U+FFFD per maximal invalid subpart.
TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string input;
    std::string written;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // A cut-off but so far valid sequence counts once: F0 9F 98 gives one U+FFFD. In E0 80 80 the
  // first 80 may not follow E0, so each of the three bytes gives its own.
  const Case cases[] = {
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC3", fffd},                                       // truncated at the end
      {"\xE6\x97" "x", fffd + "x"},                         // truncated before ASCII
      {"\xF0\x9F\x98\x80\xF0\x9F\x98", "\xF0\x9F\x98\x80" + fffd},
      {"\x80\x80", fffd + fffd},                            // stray continuation bytes
      {"\xC0\xAF", fffd + fffd},                            // overlong "/"
      {"\xE0\x80\x80", fffd + fffd + fffd},                 // overlong
      {"\xED\xA0\x80", fffd + fffd + fffd},                 // encoded surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},      // above U+10FFFF
      {"\xF0\x90\x80", fffd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    // The inner pair makes an object with one member, so the same bytes are tested as a key and as
    // a value.
    const ordered_json value = {{c.input, c.input}};
    EXPECT_EQ(dump_json(value, JsonStyle::Compact), "{\"" + c.written + "\":\"" + c.written + "\"}");
  }
}

TEST(JsonWriter, DeepNestingDoesNotExhaustTheStack) {
  // A writer that called itself for each level would need 200000 nested calls here. The library's
  // parser builds the value because parse_json_document refuses such depth.
  constexpr int depth = 200000;
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  EXPECT_EQ(dump_json(ordered_json::parse(text), JsonStyle::Compact), text);
}

TEST(JsonWriter, BinaryValueIsRefused) {
  const ordered_json value = {{"blob", ordered_json::binary({1, 2, 3})}};
  EXPECT_THROW(dump_json(value, JsonStyle::Compact), std::invalid_argument);
}

TEST(PythonFloatRepr, MatchesPythonRepr) {
  struct Case {
    double value;
    const char* repr;
  };
  // The rows sit on both sides of each switch of notation: 1e15 is written out but 1e16 takes an
  // exponent, and 0.0001 is written out but 1e-05 is not. Exponents have at least two digits.
  // Non-finite values are lower case here, unlike in dump_json.
  const Case cases[] = {
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {123456789012345.6, "123456789012345.6"},
      {1e-4, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {-1.5e-7, "-1.5e-07"},
      {2.0, "2.0"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {1.5e300, "1.5e+300"},
      {1e22, "1e+22"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(python_float_repr(c.value), c.repr);
}

}  // namespace
