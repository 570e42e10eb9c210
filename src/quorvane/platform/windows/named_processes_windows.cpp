#include "quorvane/platform/named_processes.h"

#include <chrono>

namespace quorvane::platform {

namespace {

// PowerShell's Get-Process for the query and taskkill for the kill, each a child process
// without a console window.
class ShellProcesses : public NamedProcesses {
 public:
  CommandResult query(const std::vector<std::string>& names) override {
    std::string list;
    for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
    std::string command = "Get-Process -Name " + list +
                          " -ErrorAction SilentlyContinue | Select-Object ProcessName,Id,Path | ConvertTo-Json -Compress";
    return run_command("powershell", {"-NoProfile", "-Command", command}, std::chrono::seconds(5));
  }

  CommandResult end_process(std::int64_t pid) override {
    return run_command("taskkill", {"/PID", std::to_string(pid), "/F"}, std::chrono::seconds(10));
  }
};

}  // namespace

std::shared_ptr<NamedProcesses> host_named_processes() { return std::make_shared<ShellProcesses>(); }

}  // namespace quorvane::platform
