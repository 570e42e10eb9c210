#include "quorvane/platform/linux/xdg_link_opener.h"

#include "quorvane/util/qt_text.h"

#include <QProcess>
#include <QStandardPaths>

#include <stdexcept>

namespace quorvane::platform {

XdgLinkOpener::XdgLinkOpener(std::filesystem::path opener) : opener_(std::move(opener)) {}

void XdgLinkOpener::open(const std::string& url) {
  if (opener_.empty()) throw std::runtime_error("Cannot open " + url + ": xdg-open is not installed");
  // The address is one argument of its own, never part of a command text.
  if (!QProcess::startDetached(util::qpath(opener_), {util::qstr(url)})) {
    throw std::runtime_error("Cannot open " + url + ": " + util::path_text(opener_) + " could not be started");
  }
}

std::shared_ptr<LinkOpener> host_link_opener() {
  return std::make_shared<XdgLinkOpener>(util::to_path(QStandardPaths::findExecutable("xdg-open")));
}

}  // namespace quorvane::platform
