#pragma once

// Which addresses the program trusts with data that must not be read or rewritten on the way
// (server addresses, installer downloads).

#include "quorvane/util/url_split.h"

#include <string_view>

namespace quorvane::util {

// "localhost" and the any-address "0.0.0.0": names that always mean this machine. `host` is
// compared as given (hostname() gives it lower-cased).
bool is_local_host_name(std::string_view host);

// A host of this machine: a local host name, an IPv4 address in 127.0.0.0/8, or "::1".
bool is_this_machine(std::string_view host);

// https to any host, or plain http to this machine; false without a host.
bool is_protected_address(const SplitUrl& parts);

}  // namespace quorvane::util
