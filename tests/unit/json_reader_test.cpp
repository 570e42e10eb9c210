// Reading JSON documents from outside: the same values as the library's reader, a nesting
// limit, linear time whatever the shape, and errors that never quote the document.

#include "quorvane/util/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nlohmann::ordered_json;
using quorvane::util::JsonReadError;
using quorvane::util::MAX_JSON_DEPTH;
using quorvane::util::parse_json_document;

namespace {

std::string nested(int depth) {
  const auto size = static_cast<std::size_t>(depth);
  return std::string(size, '[') + std::string(size, ']');
}

// The error's text, or "" when the document was read.
std::string error_of(const std::string& text) {
  try {
    parse_json_document(text);
  } catch (const JsonReadError& error) {
    return error.what();
  }
  return "";
}

TEST(JsonReader, ReadsWhatTheLibraryReads) {
  std::string wide_object = "{";
  for (int i = 0; i < 100; ++i) wide_object += "\"k" + std::to_string(i % 40) + "\": " + std::to_string(i) + ",";
  wide_object += "\"last\": {\"k1\": 1, \"k1\": 2}}";
  const std::vector<std::string> documents = {
      R"({"b": 1, "a": [true, false, null, -3, 18446744073709551615, 2.5e-3, "x\u00e9\ud83d\ude00"], "c": {}})",
      R"({"a": 1, "b": 2, "a": 3})",  // a repeated key: the last value, in the first one's place
      wide_object,                    // repeated keys past the point where an object gets an index
      R"([[], {}, [[{"deep": ["[not nesting]", "{"]}]]])",
      "  \"text\"\n", "0", "-0.0", "1e308", "null",
  };
  for (const std::string& text : documents) {
    SCOPED_TRACE(text.substr(0, 60));
    const ordered_json read = parse_json_document(text);
    EXPECT_EQ(read, ordered_json::parse(text));
    EXPECT_EQ(read.dump(), ordered_json::parse(text).dump()) << "member order";
  }
}

TEST(JsonReader, NestingIsLimited) {
  EXPECT_NO_THROW(parse_json_document(nested(MAX_JSON_DEPTH)));
  EXPECT_EQ(error_of(nested(MAX_JSON_DEPTH + 1)), "JSON nesting deeper than 1000 levels");
  EXPECT_EQ(error_of("{\"a\": " + nested(MAX_JSON_DEPTH) + "}"), "JSON nesting deeper than 1000 levels");
  EXPECT_EQ(error_of(nested(200000)), "JSON nesting deeper than 1000 levels");
  // Brackets inside strings are text, not nesting.
  EXPECT_NO_THROW(parse_json_document("[\"" + std::string(5000, '[') + "\"]"));
  EXPECT_EQ(error_of("\xEF\xBB\xBF{}"), "Unexpected UTF-8 BOM");
}

// A faulty document's error says where and what, and quotes nothing of it: documents carry
// node links with their user ids, client ids, and bytes that are not UTF-8.
TEST(JsonReader, ErrorsNameThePositionAndTheKindButNotTheText) {
  const std::string secret = "6f1f3c52-8d3e-4b8a-9a57-100000000001";
  struct Case {
    std::string text;
    std::string kind;
  };
  const std::vector<Case> cases = {
      {R"([{"config": "vless://)" + secret, "invalid string: missing closing quote"},  // cut short
      {R"({"client_id": "windows-)" + secret + "\xff\xfe\"}", "invalid string: ill-formed UTF-8 byte"},
      {R"({"client_id": ")" + secret + "\x01\"}", "invalid string: control character"},
      {R"({"client_id": ")" + secret + R"(\u12"})", "invalid string: '\\u' must be followed by 4 hex digits"},
      {"[tru" + secret + "]", "invalid literal"},
      {"[-x" + secret + "]", "invalid number"},
      {"[1e99999" + secret.substr(0, 1) + "]", "number overflow"},
      {"[1e99999]", "number overflow"},
      {R"({"a": 1} )" + secret, "expected end of input"},
      {R"({")" + secret + R"(" 1})", "unexpected number literal; expected ':'"},
      {"", "unexpected end of input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string error = error_of(c.text);
    ASSERT_FALSE(error.empty());
    EXPECT_NE(error.find(c.kind), std::string::npos) << error;
    EXPECT_TRUE(error.find("at line ") != std::string::npos || error.find("at byte ") != std::string::npos) << error;
    EXPECT_EQ(error.find(secret.substr(0, 8)), std::string::npos) << error;
    EXPECT_EQ(error.find("1e99999"), std::string::npos) << error;
    for (unsigned char c : error) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << error;
  }
}

}  // namespace
