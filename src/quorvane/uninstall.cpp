/*
 * Ends the program's processes under the runtime and install folders and, for a cleanup, then
 * deletes the runtime folder. The functions without an underscore supply the host's support, this
 * process's targets and a real sleep; the underscored ones hold the steps and work with whatever
 * they are given. Stopping comes first because a running process can keep its files from being
 * deleted. Giving up is not reported in the result, which is 0 on each path.
 */
#include "quorvane/uninstall.h"

#include "quorvane/paths.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/remove_tree.h"

#include <QDir>

#include <iostream>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace quorvane::uninstall {

namespace {

bool still_there(const fs::path& path) {
  // The overload with an error code does not throw; a path whose state cannot be read counts as
  // gone.
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The path with links and "." / ".." resolved as far as it exists.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(fs::absolute(path, error), error);
  // When links cannot be resolved, "." and ".." are still removed by text, so "/opt/x/../.."
  // becomes "/" and is recognised as a root.
  return error ? fs::absolute(path, error).lexically_normal() : result;
}

Targets own_targets() {
  return Targets{_runtime_root(), _workspace_root(), platform::current_process_id()};
}

void sleep_for(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace

int _prepare_uninstall(platform::UninstallSupport& support, const Targets& targets, const Pause& pause,
                       std::ostream& errors) {
  const std::vector<fs::path> roots{targets.runtime_root, targets.install_root};
  support.stop_program_processes(roots, targets.current_pid);
  // At most 20 probes with 250 ms after each, about 5 seconds of waiting; processes that survive
  // it do not stop the caller from going on.
  for (int probe = 0; probe < PROBE_LIMIT; ++probe) {
    try {
      if (!support.program_processes_remain(roots, targets.current_pid)) break;
    } catch (const std::exception& failure) {
      // A query that failed says nothing about the processes; asking again would not help.
      errors << "Cannot tell whether the program's processes have ended: " << failure.what() << "\n";
      break;
    }
    pause(PROBE_INTERVAL);
  }
  return 0;
}

std::optional<std::string> refusal_reason(const fs::path& runtime_root) {
  const fs::path folder = resolved(runtime_root);
  if (folder.relative_path().empty()) return "it is a file-system root";
  std::error_code error;
  // equivalent compares the folders themselves and not their texts, so the home folder is
  // recognised under another spelling too.
  if (fs::equivalent(folder, util::to_path(QDir::homePath()), error)) return "it is the user's home folder";
  return std::nullopt;
}

int _cleanup_runtime(platform::UninstallSupport& support, const Targets& targets, const Pause& pause,
                     std::ostream& errors) {
  _prepare_uninstall(support, targets, pause, errors);
  if (const auto reason = refusal_reason(targets.runtime_root)) {
    errors << "Not deleting the runtime folder " << util::path_text(targets.runtime_root) << ": " << *reason << "\n";
    return 0;
  }
  bool link_noted = false;
  // A file still in use may be released between attempts, hence the repeats: up to 20 with 500 ms
  // after each, about 10 seconds of pauses. The folder is looked for after each means, so success
  // returns at once.
  for (int attempt = 0; attempt < DELETE_ATTEMPTS; ++attempt) {
    util::remove_tree(targets.runtime_root);
    if (!still_there(targets.runtime_root)) return 0;
    // The forceful means may walk into a link (Windows PowerShell's Remove-Item goes into
    // junctions): it gets the folder only once no link is left in it.
    if (!util::holds_link(targets.runtime_root)) {
      support.remove_folder_forcefully(targets.runtime_root);
      // exchange hands back the old value, false only the first time, so the note is written once
      // however many attempts meet a link.
      if (!still_there(targets.runtime_root)) return 0;
    } else if (!std::exchange(link_noted, true)) {
      errors << "A link in the runtime folder " << util::path_text(targets.runtime_root)
             << " cannot be removed; the rest is deleted without following it\n";
    }
    pause(DELETE_INTERVAL);
  }
  return 0;
}

int prepare_uninstall() {
  auto support = platform::host_uninstall_support();
  return _prepare_uninstall(*support, own_targets(), sleep_for, std::cerr);
}

int cleanup_runtime() {
  auto support = platform::host_uninstall_support();
  return _cleanup_runtime(*support, own_targets(), sleep_for, std::cerr);
}

}  // namespace quorvane::uninstall
