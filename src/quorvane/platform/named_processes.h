#pragma once

// Finding running programs by name and ending them by force, the way the system's own
// commands do it (the process query and the kill each report like a command).

#include "quorvane/platform/run_command.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::platform {

class NamedProcesses {
 public:
  virtual ~NamedProcesses() = default;

  // The running processes whose name (without ".exe") is one of `names`, letter case aside,
  // as compact JSON on standard output: one object per process with the keys "ProcessName",
  // "Id" and "Path" ("Path" null when the system does not reveal it); an array of them, a bare
  // object when exactly one process matches, nothing at all when none does.
  // Takes at most 5 s; throws when the query cannot run or takes longer.
  virtual CommandResult query(const std::vector<std::string>& names) = 0;

  // Ends the process `pid` at once. Exit code 0 and a confirmation on standard output when it
  // was ended; otherwise a non-zero code and the reason on standard error.
  // Takes at most 10 s; throws when the kill cannot run or takes longer.
  virtual CommandResult end_process(std::int64_t pid) = 0;
};

std::shared_ptr<NamedProcesses> host_named_processes();

}  // namespace quorvane::platform
