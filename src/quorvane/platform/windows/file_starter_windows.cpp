#include "quorvane/platform/file_starter.h"

#include "quorvane/platform/windows/wide_text.h"
#include "quorvane/platform/windows_shell.h"

#include <windows.h>
#include <shellapi.h>

#include <stdexcept>
#include <string>

namespace quorvane::platform {

namespace {

// The shell's default action for the file, as a double click would do: an installer runs
// (with its own elevation prompt where it asks for one).
class ShellFileStarter : public FileStarter {
 public:
  void start(const std::filesystem::path& file) override {
    HINSTANCE answer = ShellExecuteW(nullptr, nullptr, file.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    INT_PTR code = reinterpret_cast<INT_PTR>(answer);
    if (!shell_start_succeeded(code)) {
      throw std::runtime_error("Cannot start " + narrow(file.c_str()) + ": the shell answered " + std::to_string(code));
    }
  }
};

}  // namespace

std::shared_ptr<FileStarter> host_file_starter() { return std::make_shared<ShellFileStarter>(); }

}  // namespace quorvane::platform
