/*
 * Pins down how JSON values convert to text, truth, integers, mappings and sequences under rules
 * modelled on Python's. Most tests run a table of JSON literals through one function and compare
 * the result, or expect ConversionError for values the rule refuses.
 */
#include "quorvane/util/py_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace quorvane::util;

namespace {

// Parsing from text lets the spelling choose the number's kind: 2 is an integer, 2.0 a
// floating-point value.
Json parse(const char* text) { return Json::parse(text); }

TEST(PyConvert, TextRule) {
  // Floating-point values keep a decimal part, so 1E2 becomes 100.0. True, False and None are
  // spelled Python's way only at the top level; inside an object null stays null.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"("日本")", "日本"},  {"7", "7"},           {"-3", "-3"},        {"18446744073709551615", "18446744073709551615"},
      {"2.0", "2.0"},         {"0.25", "0.25"},     {"1e16", "1e+16"},  {"1E2", "100.0"},
      {"true", "True"},       {"false", "False"},   {"null", "None"},   {R"([1, "a"])", R"([1, "a"])"},
      {R"({"k": null})", R"({"k": null})"},
  };
  for (const auto& [json, text] : cases) {
    SCOPED_TRACE(json);
    EXPECT_EQ(py_str(parse(json)), text);
  }
}

TEST(PyConvert, TruthRule) {
  for (const char* falsy : {"false", "null", "0", "0.0", "-0.0", R"("")", "[]", "{}"}) {
    EXPECT_FALSE(py_truthy(parse(falsy))) << falsy;
  }
  // Text counts by length, not meaning, so "false" and "0" are true, as is a list holding only 0.
  for (const char* truthy : {"true", "1", "-1", "0.5", R"("false")", R"("0")", "[0]", R"({"a": 0})"}) {
    EXPECT_TRUE(py_truthy(parse(truthy))) << truthy;
  }
}

TEST(PyConvert, IntegerRule) {
  // The last case is the largest double below 2^63, which is 2^63 - 1024, so it still fits.
  const std::vector<std::pair<const char*, std::int64_t>> accepted = {
      {"5", 5},          {"2.9", 2},          {"-2.9", -2},    {"true", 1},       {"false", 0},
      {R"("3")", 3},     {R"(" -4 ")", -4},   {R"("+7")", 7},  {R"("007")", 7},   {"\"\\t12\\n\"", 12},
      {"9223372036854775807", INT64_MAX},     {"-9223372036854775808", INT64_MIN},
      {R"("-9223372036854775808")", INT64_MIN}, {"9.2233720368547748e18", 9223372036854774784},
  };
  for (const auto& [json, value] : accepted) {
    SCOPED_TRACE(json);
    EXPECT_EQ(py_int(parse(json)), value);
  }
  // Not numbers, or numbers that do not fit 64 bits: a conversion failure, never a wrapped value.
  for (const char* refused : {"null", "[]", "[1]", "{}", R"("")", R"("abc")", R"("1.5")", R"("1_000")", R"("+-1")",
                              R"("- 1")", R"("0x10")", "9223372036854775808", "18446744073709551615", "1e19",
                              "-1e19", "1e300", R"("9223372036854775808")", R"("١٢")"}) {
    SCOPED_TRACE(refused);
    // Stricter than Python's int(), which takes "1_000" and non-ASCII digits.
    EXPECT_THROW(py_int(parse(refused)), ConversionError);
  }
}

TEST(PyConvert, MappingRule) {
  auto items = py_dict_items(parse(R"([["b", 1], ["a", 2], ["b", 3]])"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], std::make_pair(Json("b"), Json(3)));  // first place, last value
  EXPECT_EQ(items[1], std::make_pair(Json("a"), Json(2)));
  // Text keys and other keys each keep their first place; 1 and 1.0 are one key, "1" another.
  EXPECT_EQ(py_dict_items(parse(R"([[1, "x"], ["1", "y"], [null, 1], [1.0, "z"], ["1", "w"], [null, 2]])")),
            (std::vector<std::pair<Json, Json>>{{1, "z"}, {"1", "w"}, {nullptr, 2}}));
  EXPECT_TRUE(py_dict_items(parse(R"("")")).empty());
  EXPECT_TRUE(py_dict_items(parse("[]")).empty());
  EXPECT_EQ(py_dict_items(parse(R"({"z": 1, "y": null})")).size(), 2u);
  // An entry must be a list of exactly two, so the text "ab" is refused although Python would
  // split it into a pair. Lists and objects cannot be keys.
  for (const char* refused : {"null", "0", "true", R"("x")", R"([["a"]])", R"([["a", 1, 2]])", R"(["ab"])",
                              R"([[[1], 2]])", R"([[{}, 2]])"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(py_dict_items(parse(refused)), ConversionError);
  }
}

TEST(PyConvert, SequenceRule) {
  // Text is split by code point, so the four-byte emoji stays whole.
  EXPECT_EQ(py_list(parse(R"("a日🌐")")), (std::vector<Json>{"a", "日", "🌐"}));
  // An object gives its keys in document order, not sorted.
  EXPECT_EQ(py_list(parse(R"({"k": 1, "j": 2})")), (std::vector<Json>{"k", "j"}));
  EXPECT_EQ(py_list(parse(R"([null, 1])")), (std::vector<Json>{nullptr, 1}));
  for (const char* refused : {"null", "1", "false"}) EXPECT_THROW(py_list(parse(refused)), ConversionError) << refused;
}

TEST(PyConvert, TextMemberTakesTheFallbackForAbsentOrNull) {
  const Json object = parse(R"({"a": null, "b": 42, "c": ""})");
  EXPECT_EQ(text_member(object, "a", "en"), "en");
  EXPECT_EQ(text_member(object, "missing", "en"), "en");
  EXPECT_EQ(text_member(object, "b"), "42");
  // Empty text is a present value, so the fallback is not used.
  EXPECT_EQ(text_member(object, "c", "en"), "");
}

}  // namespace
