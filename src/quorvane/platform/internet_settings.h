#pragma once

// The per-user Internet Settings key of Windows, as far as turning the system proxy off
// touches it. The Windows backend supplies the real key; which values are ours, the order of
// the changes and the handling of missing values are kept here so that they are the same
// wherever they are checked.

#include "quorvane/platform/system_proxy.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// Under HKEY_CURRENT_USER, opened with KEY_QUERY_VALUE and KEY_SET_VALUE.
inline constexpr std::string_view kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Access to the values of one open registry key.
class RegistryValues {
 public:
  virtual ~RegistryValues() = default;
  // A text value (REG_SZ or REG_EXPAND_SZ); none when there is no such value or it holds no
  // text. Throws on any other failure.
  virtual std::optional<std::string> read_text(std::string_view name) = 0;
  // Creates or replaces a REG_DWORD value. Throws on failure.
  virtual void set_dword(std::string_view name, std::uint32_t data) = 0;
  // Deletes a value; answers false when there was no such value. Throws on any other failure.
  virtual bool delete_value(std::string_view name) = 0;
};

// Whether a "ProxyServer" text ("host:port", or "scheme=host:port" entries split by ";")
// sends any traffic to one of `ours`.
bool proxy_server_is_ours(std::string_view proxy_server, const std::vector<ProxyAddress>& ours);

// The addresses of the "ProxyServer" entries, then the one that serves "AutoConfigURL"; a
// missing value, or an entry that names no address, adds none. A failed read reaches the caller.
std::vector<ProxyAddress> proxy_value_addresses(RegistryValues& key);

// When "ProxyServer" points at one of `ours`: sets "ProxyEnable" to 0, then deletes
// "ProxyServer" and "ProxyOverride"; and when "AutoConfigURL" is served by one of `ours`,
// deletes it too, last. Values that are not there are passed over; nothing else is touched, so
// a proxy or setup script of the user's stays. Answers whether anything was changed. Both
// values are read before anything changes; the first failure stops the rest and reaches the
// caller.
bool turn_off_own_proxy_values(RegistryValues& key, const std::vector<ProxyAddress>& ours);

}  // namespace quorvane::platform
