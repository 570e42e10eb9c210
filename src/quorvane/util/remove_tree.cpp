#include "quorvane/util/remove_tree.h"

#include "quorvane/platform/files.h"

namespace fs = std::filesystem;

namespace quorvane::util {

namespace {

// Calls `visit` on every entry of the folder `path`; nothing when it is no folder or a link.
template <typename Visit>
void for_each_entry(const fs::path& path, Visit visit) {
  std::error_code error;
  if (fs::symlink_status(path, error).type() != fs::file_type::directory || platform::is_link(path)) return;
  for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) visit(it->path());
}

}  // namespace

void remove_tree(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return;
  if (platform::is_link(path)) {
    platform::remove_link(path);
    return;
  }
  for_each_entry(path, remove_tree);
  fs::remove(path, error);
}

bool holds_link(const fs::path& path) {
  if (platform::is_link(path)) return true;
  bool found = false;
  for_each_entry(path, [&found](const fs::path& entry) { found = found || holds_link(entry); });
  return found;
}

}  // namespace quorvane::util
