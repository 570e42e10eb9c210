#include "quorvane/platform/internet_settings.h"

namespace quorvane::platform {

void turn_off_proxy_values(RegistryValues& key) {
  key.set_dword("ProxyEnable", 0);
  for (std::string_view name : {"ProxyServer", "ProxyOverride", "AutoConfigURL"}) {
    key.delete_value(name);  // a value that is not there is already what we want
  }
}

}  // namespace quorvane::platform
