#pragma once

#include "quorvane/platform/named_processes.h"

namespace quorvane::platform {

// The process table read from /proc (a process's name is its kernel command name, its path
// the target of its exe link), and SIGKILL to end a process, each reported the way the
// Windows commands report. Holds no state; safe on any thread.
class ProcProcesses : public NamedProcesses {
 public:
  CommandResult query(const std::vector<std::string>& names) override;
  CommandResult end_process(std::int64_t pid) override;
};

}  // namespace quorvane::platform
