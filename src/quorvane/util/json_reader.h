#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string_view>

namespace quorvane::util {

class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting a document from outside may have (Python's reader gives up at about the
// same depth); deeper documents would exhaust the stack of the code that copies them.
inline constexpr int MAX_JSON_DEPTH = 1000;

// Parses a JSON document read from a file or received from outside, in time linear in its
// size. Refuses a leading byte-order mark (which the parser alone would skip), invalid JSON or
// UTF-8, and nesting deeper than MAX_JSON_DEPTH, all with JsonReadError. The error names the
// position and the kind of the fault, never the document's text.
nlohmann::ordered_json parse_json_document(std::string_view text);

}  // namespace quorvane::util
