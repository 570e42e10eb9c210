#pragma once

// What the uninstall options need of the system: finding and ending the program's own processes
// (the program, the proxy core and the speed-test tool) by where their executables lie, and a
// second, forceful means of deleting a folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorvane::platform {

using ProcessId = std::int64_t;

ProcessId current_process_id();

class UninstallSupport {
 public:
  virtual ~UninstallSupport() = default;

  // Ends by force every running copy of the program and of its two tools whose executable path
  // begins with one of `roots` (a plain text prefix, ignoring case), except process `except`.
  // Processes that cannot be ended are passed over.
  virtual void stop_program_processes(const std::vector<std::filesystem::path>& roots, ProcessId except) = 0;

  // Whether such a process (other than `except`) is still running. Throws with the reason when
  // the system cannot tell (the query failed): never an answer of "none" then.
  virtual bool program_processes_remain(const std::vector<std::filesystem::path>& roots, ProcessId except) = 0;

  // Deletes `folder` with everything in it, also what a plain delete leaves behind (read-only
  // entries); failures are passed over.
  virtual void remove_folder_forcefully(const std::filesystem::path& folder) = 0;
};

std::unique_ptr<UninstallSupport> host_uninstall_support();

}  // namespace quorvane::platform
