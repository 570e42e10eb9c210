#include "quorvane/platform/uninstall_support.h"

#include "quorvane/platform/linux/proc_processes.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/remove_tree.h"
#include "quorvane/util/text.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// The program ("Quorvane", also found in lower case) and its two tools.
constexpr std::array<std::string_view, 4> kProgramNames{"Quorvane", "quorvane", "sing-box", "cfst"};

// The processes whose executable is one of the program's and lies under one of the roots,
// except `except`. Processes that vanish or hide their executable are passed over.
std::vector<pid_t> program_processes(const std::vector<fs::path>& roots, ProcessId except) {
  std::vector<std::string> prefixes;
  for (const auto& root : roots) prefixes.push_back(util::path_text(root));
  std::vector<pid_t> found;
  std::error_code error;
  for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    pid_t pid = 0;
    const auto [rest, parsed] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parsed != std::errc() || rest != name.data() + name.size() || pid == except) continue;
    const fs::path executable = process_executable(it->path());
    if (executable.empty()) continue;
    const std::string program = executable.filename().string();
    if (std::find(kProgramNames.begin(), kProgramNames.end(), program) == kProgramNames.end()) continue;
    const std::string text = util::path_text(executable);
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [&text](const std::string& prefix) { return util::starts_with_ignoring_case(text, prefix); })) {
      found.push_back(pid);
    }
  }
  return found;
}

// Owner permissions on every folder of the tree, so that their entries can be removed.
void open_up(const fs::path& folder) {
  std::error_code error;
  if (fs::symlink_status(folder, error).type() != fs::file_type::directory) return;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, error);
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) open_up(it->path());
}

class ProcUninstallSupport : public UninstallSupport {
 public:
  void stop_program_processes(const std::vector<fs::path>& roots, ProcessId except) override {
    for (pid_t pid : program_processes(roots, except)) ::kill(pid, SIGKILL);
  }

  bool program_processes_remain(const std::vector<fs::path>& roots, ProcessId except) override {
    return !program_processes(roots, except).empty();
  }

  void remove_folder_forcefully(const fs::path& folder) override {
    open_up(folder);
    util::remove_tree(folder);
  }
};

}  // namespace

ProcessId current_process_id() { return ::getpid(); }

std::unique_ptr<UninstallSupport> host_uninstall_support() { return std::make_unique<ProcUninstallSupport>(); }

}  // namespace quorvane::platform
