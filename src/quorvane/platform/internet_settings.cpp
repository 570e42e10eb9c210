#include "quorvane/platform/internet_settings.h"

#include "quorvane/util/text.h"

#include <algorithm>

namespace quorvane::platform {

namespace {

bool names_ours(const std::optional<std::string>& text, const std::vector<ProxyAddress>& ours) {
  if (!text) return false;
  const std::optional<ProxyAddress> address = parse_proxy_address(*text);
  return address && is_own_proxy(*address, ours);
}

std::vector<ProxyAddress> server_addresses(std::string_view proxy_server) {
  std::vector<ProxyAddress> addresses;
  for (const std::string& entry : util::split(proxy_server, ';')) {
    // "https=127.0.0.1:2080" names the proxy of one scheme; a bare address serves them all.
    const auto equals = entry.find('=');
    if (auto address = parse_proxy_address(equals == std::string::npos ? entry : entry.substr(equals + 1))) {
      addresses.push_back(*address);
    }
  }
  return addresses;
}

}  // namespace

bool proxy_server_is_ours(std::string_view proxy_server, const std::vector<ProxyAddress>& ours) {
  const std::vector<ProxyAddress> named = server_addresses(proxy_server);
  return std::any_of(named.begin(), named.end(), [&](const ProxyAddress& address) { return is_own_proxy(address, ours); });
}

std::vector<ProxyAddress> proxy_value_addresses(RegistryValues& key) {
  std::vector<ProxyAddress> addresses;
  if (std::optional<std::string> server = key.read_text("ProxyServer")) addresses = server_addresses(*server);
  if (std::optional<std::string> script = key.read_text("AutoConfigURL")) {
    if (auto address = parse_proxy_address(*script)) addresses.push_back(*address);
  }
  return addresses;
}

bool turn_off_own_proxy_values(RegistryValues& key, const std::vector<ProxyAddress>& ours) {
  // Both read before anything changes: a value that cannot be read leaves the key as it was.
  const std::optional<std::string> server = key.read_text("ProxyServer");
  // The core never sets a setup script: one there is the user's unless ours would serve it.
  const bool script_is_ours = names_ours(key.read_text("AutoConfigURL"), ours);
  bool changed = false;
  if (server && proxy_server_is_ours(*server, ours)) {
    key.set_dword("ProxyEnable", 0);
    key.delete_value("ProxyServer");
    key.delete_value("ProxyOverride");  // the core's bypass list went in with its server
    changed = true;
  }
  if (script_is_ours) changed = key.delete_value("AutoConfigURL") || changed;
  return changed;
}

}  // namespace quorvane::platform
