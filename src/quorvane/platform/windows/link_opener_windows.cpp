#include "quorvane/platform/link_opener.h"

#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows_shell.h"

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>

namespace quorvane::platform {

namespace {

// The shell's default action for the address: the default browser for a web address.
class ShellLinkOpener : public LinkOpener {
 public:
  void open(const std::string& url) override {
    std::wstring address = widen(url);
    HINSTANCE answer = ShellExecuteW(nullptr, nullptr, address.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    INT_PTR code = reinterpret_cast<INT_PTR>(answer);
    if (!shell_start_succeeded(code)) {
      throw std::runtime_error("Cannot open " + url + ": the shell answered " + std::to_string(code));
    }
  }
};

}  // namespace

std::shared_ptr<LinkOpener> host_link_opener() { return std::make_shared<ShellLinkOpener>(); }

}  // namespace quorvane::platform
