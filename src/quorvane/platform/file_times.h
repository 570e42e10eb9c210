#pragma once

#include <filesystem>

namespace quorvane::platform {

// Gives `target` the access and modification times of `source`. Throws
// std::filesystem::filesystem_error when either file cannot be read or changed.
void copy_file_times(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace quorvane::platform
