#pragma once

// Decoding text in the encodings a host knows, for the output of outside tools.

#include <optional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// The name of the system's preferred text encoding (the locale's character set on Linux, the
// ANSI code page on Windows, as "cp936"), read without changing the locale; empty when the
// system names none.
std::string preferred_encoding();

// `raw` decoded from the named encoding into UTF-8, every undecodable byte sequence replaced
// by U+FFFD; none when the host has no decoder of that name. "mbcs" is the Windows ANSI code
// page through the system's multibyte conversion, which only Windows has.
std::optional<std::string> decode_text(std::string_view raw, std::string_view encoding);

}  // namespace quorvane::platform
