#pragma once

#include <filesystem>

namespace quorvane {

// The folders and files of the install tree (beside the executable) and of the per-user
// runtime tree. Made once at start-up and handed to every component.
struct AppPaths {
  std::filesystem::path workspace;
  std::filesystem::path source_core_dir;
  std::filesystem::path template_dir;
  std::filesystem::path i18n_dir;
  std::filesystem::path runtime_root;
  std::filesystem::path runtime_core_dir;
  std::filesystem::path ads_cache_dir;
  std::filesystem::path logs_dir;
  std::filesystem::path state_file;
  std::filesystem::path vault_file;
  std::filesystem::path key_file;
  std::filesystem::path cfst_result_file;

  // Creates the four runtime folders (runtime root, core, ads cache, logs) with their parents.
  // Folders are private to the user where the platform allows it. Inside the runtime root a
  // link where one of these folders belongs is replaced by a real folder.
  void ensure() const;
};

// Creates `folder` and every missing parent, outermost first, private to the user where the
// platform allows it.
void create_folder_chain(const std::filesystem::path& folder);

// The install folder: the folder of the running executable, links resolved.
std::filesystem::path _workspace_root();
// QUORVANE_RUNTIME_ROOT (trimmed, taken literally) or the "Quorvane" folder in the user's
// local application-data folder.
std::filesystem::path _runtime_root();

AppPaths build_paths();
AppPaths build_paths(const std::filesystem::path& workspace, const std::filesystem::path& runtime_root);

}  // namespace quorvane
