#include "quorvane/platform/elevation.h"

#include "quorvane/command_line.h"
#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows_shell.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// The shell's "runas" start: Windows shows its elevation prompt and starts the copy with a fresh
// environment, under another account when the user types an administrator's credentials. The
// runtime folder and the server override therefore go on its command line.
class ShellElevation : public Elevation {
 public:
  explicit ShellElevation(fs::path runtime_root) : runtime_root_(std::move(runtime_root)) {}

  bool is_admin() const override { return IsUserAnAdmin() != FALSE; }

  bool start_elevated(const fs::path& program, const std::vector<std::string>& arguments) override {
    std::vector<std::string> all = arguments;
    for (auto& carried : carried_environment_arguments(runtime_root_)) all.push_back(std::move(carried));
    std::wstring parameters = widen(shell_parameters(all));
    HINSTANCE answer = ShellExecuteW(nullptr, L"runas", program.c_str(), parameters.c_str(), nullptr, SW_SHOWNORMAL);
    return shell_start_succeeded(reinterpret_cast<INT_PTR>(answer));
  }

 private:
  fs::path runtime_root_;
};

}  // namespace

std::shared_ptr<Elevation> host_elevation(const fs::path& runtime_root) {
  return std::make_shared<ShellElevation>(runtime_root);
}

}  // namespace quorvane::platform
