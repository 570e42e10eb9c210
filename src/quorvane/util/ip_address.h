#pragma once

#include <string_view>

namespace quorvane::util {

// Whether the whole text is an IP address, strictly: IPv4 as four dot-separated decimal parts
// (ASCII digits, 0 to 255, at most three digits, no leading zero but "0" itself), or IPv6 in
// an RFC 4291 text form (eight groups of one to four hex digits; one run of at least one zero
// group may be written "::"; the last two groups may be written as such an IPv4 address),
// optionally followed by "%" and a non-empty zone name without a further "%". No blanks or
// brackets are allowed around it.
bool is_ipv4_address(std::string_view text);
bool is_ip_address(std::string_view text);

}  // namespace quorvane::util
