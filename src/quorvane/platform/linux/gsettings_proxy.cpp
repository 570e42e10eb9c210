#include "quorvane/platform/linux/gsettings_proxy.h"

#include "quorvane/platform/run_command.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <QStandardPaths>

#include <stdexcept>

namespace quorvane::platform {

GsettingsProxy::GsettingsProxy(std::filesystem::path gsettings) : gsettings_(std::move(gsettings)) {}

void GsettingsProxy::disable() {
  if (gsettings_.empty()) return;
  CommandResult result = run_command(gsettings_.string(), {"set", "org.gnome.system.proxy", "mode", "'none'"},
                                     std::chrono::seconds(5));
  if (result.exit_code != 0) {
    std::string reason = util::strip(util::sanitize_utf8(result.standard_error));
    throw std::runtime_error(reason.empty() ? "gsettings exited with code " + std::to_string(result.exit_code) : reason);
  }
}

void GsettingsProxy::announce_change() {}

std::shared_ptr<SystemProxy> host_system_proxy() {
  return std::make_shared<GsettingsProxy>(util::to_path(QStandardPaths::findExecutable("gsettings")));
}

}  // namespace quorvane::platform
