#pragma once

// Conversions of JSON values by Python's rules for str(), bool(), int(), dict() and list(): the
// rules by which the program's documents have always been read. Every refusal throws
// ConversionError; no rule has undefined behaviour on outside input (an integer that does not fit
// 64 bits is refused).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::util {

class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Json = nlohmann::ordered_json;

// str(value): a string unchanged; an integer in decimal; any other number as Python's repr
// ("2.0", "1e+16"); true/false as "True"/"False"; null as "None"; an array or object as its
// one-line JSON text.
std::string py_str(const Json& value);

// bool(value): false for false, null, zero, "", [] and {}; true for every other value.
bool py_truthy(const Json& value);

// int(value): an integer as it is; a fractional number cut toward zero; true 1, false 0; a
// string holding an optionally signed run of decimal digits with white space around it.
// Anything else, or a value outside the 64-bit range, is refused.
std::int64_t py_int(const Json& value);

// dict(value) as key/value pairs in order: an object's members; an array of two-element arrays;
// "" and [] give no pairs. A repeated key keeps its first place and takes the last value.
// Anything else is refused, and so is an array or object as a key.
std::vector<std::pair<Json, Json>> py_dict_items(const Json& value);

// list(value): an array's elements, an object's member names, a string's characters (one
// Unicode character each). Anything else is refused.
std::vector<Json> py_list(const Json& value);

// A text member of an object: py_str of its value, or `fallback` when it is absent or null
// (a null read by str() would give the text "None", which no field ever means).
std::string text_member(const Json& object, std::string_view key, std::string_view fallback = "");

}  // namespace quorvane::util
