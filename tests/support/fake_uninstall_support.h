#pragma once

#include "quorvane/platform/uninstall_support.h"

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// Records what the uninstall options ask of the platform. Probes report survivors while
// `survivors` is above zero, one fewer each time, and fail once `probe_failures_after` probes
// have answered; the forceful delete runs `on_remove`.
class FakeUninstallSupport : public platform::UninstallSupport {
 public:
  void stop_program_processes(const std::vector<std::filesystem::path>& roots, platform::ProcessId except) override {
    calls.push_back("stop");
    seen_roots = roots;
    seen_except = except;
  }
  bool program_processes_remain(const std::vector<std::filesystem::path>& roots, platform::ProcessId except) override {
    calls.push_back("probe");
    seen_roots = roots;
    seen_except = except;
    if (probe_failures_after == 0) throw std::runtime_error("the query failed");
    if (probe_failures_after > 0) --probe_failures_after;
    if (survivors == 0) return false;
    if (survivors > 0) --survivors;
    return true;
  }
  void remove_folder_forcefully(const std::filesystem::path& folder) override {
    calls.push_back("remove " + folder.string());
    if (on_remove) on_remove(folder);
  }

  int survivors = 0;              // negative: survivors for ever
  int probe_failures_after = -1;  // probes that answer before the query fails; negative: never fails
  std::function<void(const std::filesystem::path&)> on_remove;
  std::vector<std::string> calls;
  std::vector<std::filesystem::path> seen_roots;
  platform::ProcessId seen_except = 0;
};

}  // namespace quorvane::testing
