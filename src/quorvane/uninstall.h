#pragma once

// The entry point's two uninstall options. They run before logging, folders or the GUI exist:
// --prepare-uninstall ends every running copy of the program and its tools started from the
// install or runtime folder (except this process); --cleanup-runtime does that, then deletes the
// runtime folder. Both answer 0.

#include "quorvane/platform/uninstall_support.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace quorvane::uninstall {

struct Targets {
  std::filesystem::path runtime_root;
  std::filesystem::path install_root;
  platform::ProcessId current_pid;
};

// Blocks the thread for a while; tests pass one that only records.
using Pause = std::function<void(std::chrono::milliseconds)>;

inline constexpr int PROBE_LIMIT = 20;
inline constexpr std::chrono::milliseconds PROBE_INTERVAL{250};
inline constexpr int DELETE_ATTEMPTS = 20;
inline constexpr std::chrono::milliseconds DELETE_INTERVAL{500};

// Stops the processes once, then probes for survivors up to PROBE_LIMIT times, PROBE_INTERVAL apart.
// A probe that cannot tell ends the probing; the reason goes to `errors`.
int _prepare_uninstall(platform::UninstallSupport& support, const Targets& targets, const Pause& pause,
                       std::ostream& errors);

// _prepare_uninstall, then up to DELETE_ATTEMPTS deletions of the runtime folder, each a direct
// recursive delete (links removed, never followed) and, while the folder is still there and no
// link is left in it, the platform's forceful one. A runtime folder that must never be deleted
// (see refusal_reason) is left alone with a note on `errors`.
int _cleanup_runtime(platform::UninstallSupport& support, const Targets& targets, const Pause& pause,
                     std::ostream& errors);

// Why `runtime_root` must not be deleted: it is a file-system root or the user's home folder.
std::optional<std::string> refusal_reason(const std::filesystem::path& runtime_root);

// The options for this process: its runtime folder (QUORVANE_RUNTIME_ROOT or the default), the
// folder of its executable, the host's support and real pauses. Failures are not caught.
int prepare_uninstall();
int cleanup_runtime();

}  // namespace quorvane::uninstall
