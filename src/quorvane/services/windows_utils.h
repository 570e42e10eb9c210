#pragma once

// The program's calls into the operating system that are not process management: the
// administrator check, restarting the program elevated, opening a link, and clearing the
// per-user system proxy. Keeps no state; each call stands alone.

#include "quorvane/platform/elevation.h"
#include "quorvane/platform/file_starter.h"
#include "quorvane/platform/link_opener.h"
#include "quorvane/platform/system_proxy.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvane {

class WindowsUtils {
 public:
  WindowsUtils(std::shared_ptr<platform::Elevation> elevation, std::shared_ptr<platform::LinkOpener> links,
               std::shared_ptr<platform::SystemProxy> system_proxy,
               std::shared_ptr<platform::FileStarter> files = platform::host_file_starter());
  // The host's facilities; an elevated copy keeps using `runtime_root`.
  static WindowsUtils for_host(const std::filesystem::path& runtime_root);

  // Whether the process has administrator rights; false whenever the system cannot say.
  bool is_admin() const;

  // Starts a second, elevated copy of the running executable with `extra_args` as its only
  // arguments, and answers whether that start began (false: declined, or it could not start).
  // Neither waits for the copy nor ends this process. An unreachable system facility throws.
  bool relaunch_as_admin(const std::vector<std::string>& extra_args = {}) const;

  // Opens an absolute http or https address (scheme in any letter case) in the default
  // browser, handing it on in its encoded form. Anything else is refused with
  // std::invalid_argument; a failure of the desktop reaches the caller.
  void open_url(const std::string& url) const;
  // Whether open_url takes `text`: an absolute http or https address with a host.
  static bool is_web_address(const std::string& text);

  // Starts a file (the downloaded installer) as the desktop opens it and does not wait for it;
  // a failure to start reaches the caller.
  void start_file(const std::filesystem::path& file) const;

  // Turns the per-user system proxy off while it points at one of `ours` (the program's own
  // local inbound) and tells running programs; a proxy of the user's stays. Never throws: a
  // failure is logged as a warning.
  void clear_system_proxy(const std::vector<platform::ProxyAddress>& ours) const;
  // The addresses of this machine (loopback addresses, "localhost") that the system proxy
  // setting names and where nothing takes a connection any more: what a local proxy program
  // that has ended leaves behind. Blocking, about a second at most per address: meant for a
  // worker thread. A setting that cannot be read is logged and names nothing.
  std::vector<platform::ProxyAddress> unserved_local_proxies() const;

  std::shared_ptr<platform::Elevation> elevation;
  std::shared_ptr<platform::LinkOpener> links;
  std::shared_ptr<platform::SystemProxy> system_proxy;
  std::shared_ptr<platform::FileStarter> files;
};

}  // namespace quorvane
