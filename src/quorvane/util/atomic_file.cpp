#include "quorvane/util/atomic_file.h"

#include "quorvane/platform/files.h"

#include <exception>
#include <system_error>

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
  try {
    platform::write_file_synced(temporary, content, mode);
    platform::replace_file(temporary, target);
  } catch (const std::exception&) {
    // A write that failed leaves nothing behind; what stood there and is no file is not ours.
    std::error_code ignored;
    if (fs::symlink_status(temporary, ignored).type() == fs::file_type::regular) fs::remove(temporary, ignored);
    throw;
  }
}

}  // namespace quorvane::util
