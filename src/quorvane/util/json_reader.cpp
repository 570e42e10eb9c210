#include "quorvane/util/json_reader.h"

#include <string>

namespace quorvane::util {

nlohmann::ordered_json parse_json_document(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) throw JsonReadError("Unexpected UTF-8 BOM");
  auto limit_depth = [](int depth, nlohmann::ordered_json::parse_event_t event, nlohmann::ordered_json&) {
    using Event = nlohmann::ordered_json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth >= MAX_JSON_DEPTH) {
      throw JsonReadError("JSON nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }
    return true;
  };
  try {
    return nlohmann::ordered_json::parse(text, limit_depth);
  } catch (const nlohmann::ordered_json::exception& error) {
    throw JsonReadError(error.what());
  }
}

}  // namespace quorvane::util
