#include "quorvane/util/atomic_file.h"

#include "quorvane/platform/files.h"

namespace fs = std::filesystem;

namespace quorvane::util {

fs::path temporary_path_for(const fs::path& target) {
  fs::path temporary = target;
  temporary += ".tmp";
  return temporary;
}

void write_file_atomically(const fs::path& target, std::string_view content, std::optional<fs::perms> mode) {
  if (const fs::path folder = target.parent_path(); !folder.empty()) fs::create_directories(folder);
  const fs::path temporary = temporary_path_for(target);
  platform::write_file_synced(temporary, content, mode);
  platform::replace_file(temporary, target);
}

}  // namespace quorvane::util
