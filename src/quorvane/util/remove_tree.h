#pragma once

#include <filesystem>

namespace quorvane::util {

// Deletes `path` with everything in it, going on past every entry that cannot be removed (those
// stay). Symbolic links are removed, never followed. Reports no filesystem error.
void remove_tree(const std::filesystem::path& path);

}  // namespace quorvane::util
