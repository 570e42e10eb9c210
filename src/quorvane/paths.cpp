/*
 * Derives the AppPaths fields from two roots, the install folder and the runtime folder, and
 * creates the runtime folders on request. The two-argument build_paths only joins names and leaves
 * the disk alone. Folders are made by ensure(), which has to run before anything is written under
 * a fresh runtime root.
 */
#include "quorvane/paths.h"

#include "quorvane/platform/system.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

namespace fs = std::filesystem;

namespace quorvane {

void create_folder_chain(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ignored;
  if (fs::is_directory(folder, ignored)) return;
  fs::path parent = folder.parent_path();
  // A root such as "/" is its own parent, so without the second test the recursion would never
  // end.
  if (!parent.empty() && parent != folder) create_folder_chain(parent);
  platform::create_private_directory(folder);
}

void AppPaths::ensure() const {
  create_folder_chain(runtime_root);
  // The folders inside are the program's own: real ones, so that nothing it writes there or
  // runs from there lies where a link points.
  for (const fs::path* folder : {&runtime_core_dir, &ads_cache_dir, &logs_dir}) {
    // Goes down one component at a time: for ads/cache, "ads" is made real before "cache".
    // Handling only the last one would let a link at "ads" lead out of the runtime root.
    fs::path path = runtime_root;
    for (const fs::path& part : folder->lexically_relative(runtime_root)) {
      path /= part;
      platform::create_real_private_directory(path);
    }
  }
}

fs::path _workspace_root() { return fs::canonical(platform::executable_path().parent_path()); }

fs::path _runtime_root() {
  std::string override = util::strip(platform::environment_variable("QUORVANE_RUNTIME_ROOT").value_or(""));
  // An override of blanks alone counts as unset.
  if (!override.empty()) return util::to_path(util::qstr(override));
  return platform::default_runtime_parent() / "Quorvane";
}

AppPaths build_paths() { return build_paths(_workspace_root(), _runtime_root()); }

AppPaths build_paths(const fs::path& workspace, const fs::path& runtime_root) {
  AppPaths paths;
  paths.workspace = workspace;
  paths.source_core_dir = workspace / "core";
  paths.template_dir = workspace / "docs" / "config-templates";
  paths.i18n_dir = workspace / "quorvane" / "assets" / "i18n";
  paths.runtime_root = runtime_root;
  paths.runtime_core_dir = runtime_root / "core";
  paths.ads_cache_dir = runtime_root / "ads" / "cache";
  paths.logs_dir = runtime_root / "logs";
  paths.state_file = runtime_root / "state.json";
  paths.vault_file = runtime_root / "vault.bin";
  paths.key_file = runtime_root / "vault.key";
  paths.cfst_result_file = paths.runtime_core_dir / "result.csv";
  return paths;
}

}  // namespace quorvane
