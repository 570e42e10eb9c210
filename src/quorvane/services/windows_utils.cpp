#include "quorvane/services/windows_utils.h"

#include "quorvane/logging_utils.h"
#include "quorvane/platform/system.h"
#include "quorvane/util/qt_text.h"

#include <QUrl>

#include <exception>
#include <stdexcept>

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.services.windows_utils");

// The address in its encoded form when it is an absolute http or https address; empty otherwise.
// The encoded form is what gets opened, so the desktop sees exactly the address that was checked.
std::string web_address(const std::string& text) {
  QUrl url(util::qstr(text));
  QString scheme = url.scheme();  // QUrl keeps schemes in lower case
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty()) return {};
  return util::str(url.toString(QUrl::FullyEncoded));
}

}  // namespace

WindowsUtils::WindowsUtils(std::shared_ptr<platform::Elevation> elevation, std::shared_ptr<platform::LinkOpener> links,
                           std::shared_ptr<platform::SystemProxy> system_proxy, std::shared_ptr<platform::FileStarter> files)
    : elevation(std::move(elevation)),
      links(std::move(links)),
      system_proxy(std::move(system_proxy)),
      files(std::move(files)) {}

WindowsUtils WindowsUtils::for_host(const std::filesystem::path& runtime_root) {
  return WindowsUtils(platform::host_elevation(runtime_root), platform::host_link_opener(),
                      platform::host_system_proxy());
}

bool WindowsUtils::is_admin() const {
  try {
    return elevation->is_admin();
  } catch (const std::exception&) {
    return false;
  }
}

bool WindowsUtils::relaunch_as_admin(const std::vector<std::string>& extra_args) const {
  // The executable is the whole program: this process's own arguments are not carried over.
  return elevation->start_elevated(platform::executable_path(), extra_args);
}

bool WindowsUtils::is_web_address(const std::string& text) { return !web_address(text).empty(); }

void WindowsUtils::open_url(const std::string& url) const {
  std::string address = web_address(url);
  if (address.empty()) throw std::invalid_argument("Only http and https addresses can be opened: " + url);
  links->open(address);
}

void WindowsUtils::start_file(const std::filesystem::path& file) const { files->start(file); }

void WindowsUtils::clear_system_proxy(const std::vector<platform::ProxyAddress>& ours) const {
  try {
    if (!system_proxy->disable_if_ours(ours)) return;
  } catch (const std::exception& error) {
    logger.warning("Failed to clear system proxy: %s", error.what());
    return;
  }
  try {
    system_proxy->announce_change();
  } catch (const std::exception& error) {
    logger.warning("Failed to refresh Internet settings after clearing proxy: %s", error.what());
  }
}

}  // namespace quorvane
