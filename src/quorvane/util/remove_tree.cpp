#include "quorvane/util/remove_tree.h"

namespace fs = std::filesystem;

namespace quorvane::util {

void remove_tree(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (error || status.type() == fs::file_type::not_found) return;
  if (status.type() == fs::file_type::directory) {
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
      remove_tree(it->path());
    }
  }
  fs::remove(path, error);
}

}  // namespace quorvane::util
