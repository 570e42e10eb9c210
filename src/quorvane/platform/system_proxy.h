#pragma once

// The per-user system proxy setting, which the proxy core turns on in proxy mode and the
// program turns off.

#include <memory>

namespace quorvane::platform {

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Turns the per-user system proxy off. Throws when the setting cannot be written.
  virtual void disable() = 0;
  // Tells running programs to reload the proxy setting. Throws when they cannot be told.
  virtual void announce_change() = 0;
};

std::shared_ptr<SystemProxy> host_system_proxy();

}  // namespace quorvane::platform
