/*
 * Looks a language code up by linear search; "zh-cn" and "" both fail.
 */
#include "quorvane/constants.h"

#include <algorithm>

namespace quorvane {

bool is_supported_language(std::string_view code) {
  return std::find(SUPPORTED_LANGUAGES.begin(), SUPPORTED_LANGUAGES.end(), code) != SUPPORTED_LANGUAGES.end();
}

}  // namespace quorvane
