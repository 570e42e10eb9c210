#pragma once

#include <filesystem>

namespace quorvane::util {

// Deletes `path` with everything in it, going on past every entry that cannot be removed (those
// stay). A link (on Windows any reparse point, a junction too) is removed itself, never followed,
// also when `path` is one. Reports no filesystem error.
void remove_tree(const std::filesystem::path& path);

// Whether `path` is a link or a folder that holds one, at any depth (links are not followed).
bool holds_link(const std::filesystem::path& path);

}  // namespace quorvane::util
