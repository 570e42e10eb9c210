#pragma once

#include <string>
#include <string_view>

namespace quorvane::util {

// Decodes standard base64 leniently: characters outside the alphabet (line breaks, blanks) are
// skipped, a "=" that cannot be padding is skipped, and decoding stops at the padding that
// completes the last group. Throws std::invalid_argument for a non-ASCII character and for a
// final group that is incomplete.
std::string decode_base64_lenient(std::string_view text);

}  // namespace quorvane::util
