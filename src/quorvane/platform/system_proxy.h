#pragma once

// The per-user system proxy setting, which the proxy core turns on in proxy mode and the
// program turns off again, but only while it still points at the program's own local inbound:
// anything else there is the user's.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// Where a proxy listens.
struct ProxyAddress {
  std::string host;
  int port = 0;
  bool operator==(const ProxyAddress&) const = default;
};

// The proxy a setting names: "host:port" or "[v6]:port", optionally with "scheme://" before it
// and a path after it; without a port, the scheme's usual one (80 when there is no scheme).
// None when it names no host or its port cannot be read.
std::optional<ProxyAddress> parse_proxy_address(std::string_view text);

// Whether `address` is one of `ours` (host letters and IPv6 brackets do not count).
bool is_own_proxy(const ProxyAddress& address, const std::vector<ProxyAddress>& ours);

// "host:port", an IPv6 host in brackets.
std::string proxy_address_text(const ProxyAddress& address);

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Where the setting sends traffic: the proxy of each scheme and the address that serves the
  // setup script, as far as they can be read as addresses. Throws when the setting cannot be
  // read.
  virtual std::vector<ProxyAddress> addresses() = 0;
  // Turns the per-user system proxy off when it points at one of `ours`, and answers whether it
  // changed anything; a setting that points elsewhere (or is off) stays as it is. Throws when
  // the setting cannot be read or written.
  virtual bool disable_if_ours(const std::vector<ProxyAddress>& ours) = 0;
  // Tells running programs to reload the proxy setting. Throws when they cannot be told.
  virtual void announce_change() = 0;
};

std::shared_ptr<SystemProxy> host_system_proxy();

}  // namespace quorvane::platform
