#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// Removes white space at both ends the way Python's str.strip() does: ASCII white space and
// the Unicode space characters (NBSP, the U+2000 block, U+3000 ...).
std::string strip(std::string_view text);

bool is_blank(std::string_view text);

std::string to_lower_ascii(std::string_view text);
std::string to_upper_ascii(std::string_view text);

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix);

std::vector<std::string> split(std::string_view text, char separator);

// Replaces every invalid UTF-8 sequence with U+FFFD (one per maximal invalid subpart).
std::string sanitize_utf8(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace quorvane::util
