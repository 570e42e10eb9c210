#pragma once

#include "quorvane/platform/system_proxy.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// A system proxy setting in memory. `server` is where it points ("host:port"; empty: no proxy),
// at first the proxy-mode core's inbound as the built templates have it. Records "disable" for
// each request to turn it off and "announce_change" in call order, with the addresses the last
// request counted as its own; each step, reading too, fails when given a text. Reading records
// nothing.
class FakeSystemProxy : public platform::SystemProxy {
 public:
  std::string server = "127.0.0.1:2080";
  std::string read_failure;
  std::string disable_failure;
  std::string announce_failure;
  std::vector<std::string> calls;
  std::vector<platform::ProxyAddress> ours;

  std::vector<platform::ProxyAddress> addresses() override {
    if (!read_failure.empty()) throw std::runtime_error(read_failure);
    const auto address = platform::parse_proxy_address(server);
    return address ? std::vector<platform::ProxyAddress>{*address} : std::vector<platform::ProxyAddress>{};
  }
  bool disable_if_ours(const std::vector<platform::ProxyAddress>& own) override {
    calls.push_back("disable");
    ours = own;
    if (!disable_failure.empty()) throw std::runtime_error(disable_failure);
    const auto address = platform::parse_proxy_address(server);
    if (!address || !platform::is_own_proxy(*address, own)) return false;
    server.clear();
    return true;
  }
  void announce_change() override {
    calls.push_back("announce_change");
    if (!announce_failure.empty()) throw std::runtime_error(announce_failure);
  }
};

}  // namespace quorvane::testing
