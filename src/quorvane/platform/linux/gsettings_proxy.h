#pragma once

#include "quorvane/platform/system_proxy.h"

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::platform {

// The desktop's proxy setting in GSettings (org.gnome.system.proxy), which GNOME and the
// programs that follow it read. A desktop without gsettings has no such setting to clear.
class GsettingsProxy : public SystemProxy {
 public:
  // `gsettings`: the gsettings program (an empty path: none is installed).
  explicit GsettingsProxy(std::filesystem::path gsettings);
  // The manual proxy of each scheme with a host, or the automatic configuration's address, as
  // the mode says; nothing in mode "none".
  std::vector<ProxyAddress> addresses() override;
  // Sets the mode to "none" when one of the addresses is one of `ours`.
  bool disable_if_ours(const std::vector<ProxyAddress>& ours) override;
  // GSettings tells the programs that watch the setting by itself.
  void announce_change() override;

 private:
  std::string gsettings(const std::vector<std::string>& arguments) const;

  std::filesystem::path gsettings_;
};

}  // namespace quorvane::platform
