#include "quorvane/platform/elevation.h"

#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows_shell.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// The shell's "runas" start: Windows shows its elevation prompt, and the copy runs under the
// same user profile, so it finds the same runtime folder by itself.
class ShellElevation : public Elevation {
 public:
  bool is_admin() const override { return IsUserAnAdmin() != FALSE; }

  bool start_elevated(const fs::path& program, const std::vector<std::string>& arguments) override {
    std::wstring parameters = widen(shell_parameters(arguments));
    HINSTANCE answer = ShellExecuteW(nullptr, L"runas", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
    return shell_start_succeeded(reinterpret_cast<INT_PTR>(answer));
  }
};

}  // namespace

std::shared_ptr<Elevation> host_elevation(const fs::path&) { return std::make_shared<ShellElevation>(); }

}  // namespace quorvane::platform
