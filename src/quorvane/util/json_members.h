#pragma once

#include <nlohmann/json.hpp>

namespace quorvane::util {

// The members of a JSON object, as the vector that keeps them in order. Appending there adds a
// member without the search for its key that the object's own operator[] and emplace make over
// every member, which turns building a large object quadratic: only for keys known to be new.
inline nlohmann::ordered_json::object_t::Container& members_of(nlohmann::ordered_json& object) {
  return static_cast<nlohmann::ordered_json::object_t::Container&>(object.get_ref<nlohmann::ordered_json::object_t&>());
}

}  // namespace quorvane::util
