#pragma once

#include "quorvane/paths.h"

#include <filesystem>

namespace quorvane {

// Keeps the working copy of the installed tools and rule sets in the runtime core folder in
// step with the install, and knows where the two executables of that copy are.
class RuntimeResourceManager {
 public:
  // How a working copy is judged against its installed file.
  enum class Kind {
    // An executable: kept only when its content equals the installed file's. The runtime
    // folder is the user's to write, and the proxy core may run with administrator rights.
    Executable,
    // A rule set: also kept when it is newer than the installed one (a daily download).
    RuleSet,
    // Anything else: kept when the sizes match and it is not older in whole seconds.
    Data,
  };

  explicit RuntimeResourceManager(AppPaths paths);

  AppPaths paths;

  // Creates the runtime folders, then brings each working copy in step with its installed
  // file. File-system failures are raised; a missing installed file is logged and skipped.
  void ensure() const;

  std::filesystem::path singbox_path() const;
  std::filesystem::path cfst_path() const;

  // Copies `source` over `target` unless the working copy may be kept (see Kind). The copy is
  // written beside the target and moved over it, carrying the source's mode and file times.
  void _sync_file(const std::filesystem::path& source, const std::filesystem::path& target, Kind kind) const;
};

}  // namespace quorvane
