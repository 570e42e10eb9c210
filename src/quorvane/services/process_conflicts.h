#pragma once

// The other proxy programs that get in the way of TUN mode (the sing-box core and the v2rayN
// client): finding their processes and ending them. Blocking; meant for a worker thread. Keeps
// no state between calls.

#include "quorvane/platform/named_processes.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quorvane {

// One conflicting process.
struct ConflictRecord {
  std::int64_t pid = 0;
  std::string name;     // as the system reports it
  std::string path;     // empty when the system does not reveal it
  std::string display;  // "v2rayN (PID 12)", "sing-box (PID 34)" or "sing-box (PID 34) from <path>"
};

class ProcessConflicts {
 public:
  ProcessConflicts();  // the host's process table
  explicit ProcessConflicts(std::shared_ptr<platform::NamedProcesses> processes);

  // Ends every conflicting process, v2rayN first, and answers the display texts of those that
  // were ended and of those that were not (a kill refused, or one that could not run or took
  // too long), each in the order handled. Every sing-box process counts,
  // `expected_singbox_path` (our own core) included: a core left running from another session
  // holds the TUN device just the same.
  // Throws when a process entry cannot be read, before anything is ended.
  std::pair<std::vector<std::string>, std::vector<std::string>> terminate_tun_conflicts(
      const std::filesystem::path& expected_singbox_path) const;

  // The conflicting processes in the order in which they are to be ended.
  std::vector<ConflictRecord> _collect_conflicts(const std::filesystem::path& expected_singbox_path) const;

  // The process entries (JSON objects) of the raw query; empty, with a warning, when the query
  // cannot run, fails or answers no JSON.
  std::vector<nlohmann::ordered_json> _query_processes() const;

  std::shared_ptr<platform::NamedProcesses> processes;
};

}  // namespace quorvane
