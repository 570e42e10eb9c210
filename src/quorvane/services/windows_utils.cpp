#include "quorvane/services/windows_utils.h"

#include "quorvane/logging_utils.h"
#include "quorvane/platform/system.h"
#include "quorvane/util/qt_text.h"

#include "quorvane/util/address_trust.h"
#include "quorvane/util/ip_address.h"
#include "quorvane/util/text.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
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

constexpr int LOCAL_PROBE_LIMIT_MS = 1000;

// Whether something takes a TCP connection at `host` and `port`. On this machine a connect
// fails at once when nothing listens; one that takes longer than the limit meets a listener
// with a full backlog.
bool takes_connections(const QHostAddress& host, int port) {
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  socket.connectToHost(host, static_cast<quint16>(port));
  const bool connected = socket.waitForConnected(LOCAL_PROBE_LIMIT_MS);
  const bool timed_out = !connected && socket.error() == QAbstractSocket::SocketTimeoutError;
  socket.abort();
  return connected || timed_out;
}

// The addresses to knock at for a host of this machine: a loopback address as written, a name
// on both loopback addresses.
std::vector<QHostAddress> local_targets(const std::string& host) {
  if (util::is_ip_address(host)) return {QHostAddress(util::qstr(host))};
  return {QHostAddress(QHostAddress::LocalHost), QHostAddress(QHostAddress::LocalHostIPv6)};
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

std::vector<platform::ProxyAddress> WindowsUtils::unserved_local_proxies() const {
  std::vector<platform::ProxyAddress> named;
  try {
    named = system_proxy->addresses();
  } catch (const std::exception& error) {
    logger.warning("Failed to read system proxy: %s", error.what());
    return {};
  }
  std::vector<platform::ProxyAddress> unserved;
  for (const platform::ProxyAddress& address : named) {
    const std::string host = util::to_lower_ascii(address.host);
    if (address.port < 1 || address.port > 65535 || !util::is_this_machine(host)) continue;
    const std::vector<QHostAddress> targets = local_targets(host);
    const bool served = std::any_of(targets.begin(), targets.end(),
                                    [&](const QHostAddress& target) { return takes_connections(target, address.port); });
    if (!served) unserved.push_back(address);
  }
  return unserved;
}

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
