#pragma once

#include "quorvane/platform/named_processes.h"

#include <filesystem>

namespace quorvane::platform {

// The executable of the process whose /proc folder is `folder`; empty when it cannot be read
// (another user's process, a kernel thread, gone). A process whose file was replaced or deleted
// since it started keeps the path it was started from: the kernel's " (deleted)" is dropped.
std::filesystem::path process_executable(const std::filesystem::path& folder);

// The process table read from /proc (a process's name is its kernel command name, its path
// the target of its exe link), and SIGKILL to end a process, each reported the way the
// Windows commands report. Holds no state; safe on any thread.
class ProcProcesses : public NamedProcesses {
 public:
  CommandResult query(const std::vector<std::string>& names) override;
  CommandResult end_process(std::int64_t pid) override;
};

}  // namespace quorvane::platform
