#include "quorvane/util/address_trust.h"

#include "quorvane/util/ip_address.h"

namespace quorvane::util {

bool is_local_host_name(std::string_view host) { return host == "localhost" || host == "0.0.0.0"; }

bool is_this_machine(std::string_view host) {
  // Only an address literal is loopback: a name such as "127.example.net" may resolve anywhere.
  if (is_ipv4_address(host)) return host.substr(0, 4) == "127.";
  return host == "::1" || is_local_host_name(host);
}

bool is_protected_address(const SplitUrl& parts) {
  std::optional<std::string> host = parts.hostname();
  if (!host) return false;
  return parts.scheme == "https" || (parts.scheme == "http" && is_this_machine(*host));
}

}  // namespace quorvane::util
