#pragma once

// The per-user Internet Settings key of Windows, as far as turning the system proxy off
// touches it. The Windows backend supplies the real key; the order of the changes and the
// handling of missing values are kept here so that they are the same wherever they are checked.

#include <cstdint>
#include <string_view>

namespace quorvane::platform {

// Under HKEY_CURRENT_USER, opened with KEY_SET_VALUE only.
inline constexpr std::string_view kInternetSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Write access to the values of one open registry key.
class RegistryValues {
 public:
  virtual ~RegistryValues() = default;
  // Creates or replaces a REG_DWORD value. Throws on failure.
  virtual void set_dword(std::string_view name, std::uint32_t data) = 0;
  // Deletes a value; answers false when there was no such value. Throws on any other failure.
  virtual bool delete_value(std::string_view name) = 0;
};

// Sets "ProxyEnable" to 0, then deletes "ProxyServer", "ProxyOverride" and "AutoConfigURL" in
// this order, passing over those that do not exist. No other value is touched. The first
// failure stops the rest and reaches the caller.
void turn_off_proxy_values(RegistryValues& key);

}  // namespace quorvane::platform
