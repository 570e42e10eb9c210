#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace quorvane {

// The three textual forms documents are written in. Each is byte-identical to what
// Python's json.dumps(value, ensure_ascii=False, ...) produces for the same document.
enum class JsonStyle {
  Indented,  // indent=2: one member per line, "," at line ends, ": " after keys
  OneLine,   // default separators ", " and ": "
  Compact,   // separators "," and ":"
};

// Writes members in the order the document holds them. Nesting depth is limited only by memory.
// Throws std::invalid_argument for a binary or discarded value, which JSON cannot express.
std::string dump_json(const nlohmann::ordered_json& value, JsonStyle style);
std::string dump_json(const nlohmann::json& value, JsonStyle style);

// Python's repr(float): the shortest digits that read back as the same double, in fixed
// notation for decimal exponents -4..15 (always with a fractional part, "2.0"), otherwise
// as "1e+16" / "1e-05". Non-finite values give "nan", "inf" and "-inf".
std::string python_float_repr(double value);

}  // namespace quorvane
