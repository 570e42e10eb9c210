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

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Turns the per-user system proxy off when it points at one of `ours`, and answers whether it
  // changed anything; a setting that points elsewhere (or is off) stays as it is. Throws when
  // the setting cannot be read or written.
  virtual bool disable_if_ours(const std::vector<ProxyAddress>& ours) = 0;
  // Tells running programs to reload the proxy setting. Throws when they cannot be told.
  virtual void announce_change() = 0;
};

std::shared_ptr<SystemProxy> host_system_proxy();

}  // namespace quorvane::platform
