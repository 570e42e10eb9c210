#include "quorvane/platform/named_processes.h"

#include "quorvane/platform/windows/win_support.h"
#include "quorvane/util/qt_text.h"

#include <chrono>

namespace quorvane::platform {

namespace {

// PowerShell's Get-Process for the query and taskkill for the kill, each a child process
// without a console window, each the system's own (by its full path: these run elevated).
class ShellProcesses : public NamedProcesses {
 public:
  CommandResult query(const std::vector<std::string>& names) override {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
    std::string command = "Get-Process -Name " + list +
                          " -ErrorAction SilentlyContinue | Select-Object ProcessName,Id,Path | ConvertTo-Json -Compress";
    return run_command(util::path_text(win::system_program(win::kPowerShell)), {"-NoProfile", "-Command", command},
                       std::chrono::seconds(5));
  }

  CommandResult end_process(std::int64_t pid) override {
    return run_command(util::path_text(win::system_program(L"taskkill.exe")), {"/PID", std::to_string(pid), "/F"},
                       std::chrono::seconds(10));
  }
};

}  // namespace

std::shared_ptr<NamedProcesses> host_named_processes() { return std::make_shared<ShellProcesses>(); }

}  // namespace quorvane::platform
