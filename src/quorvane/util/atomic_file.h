#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quorvane::util {

// Replaces `target` with `content` so that a reader (or a crash) sees the old content or the
// new one whole: writes "<target>.tmp" beside it, flushes that to the disk, and renames it over
// the target. Missing parent folders are created first. `mode` sets the file's permission bits
// where the platform has them. Failures throw std::filesystem::filesystem_error; the target then
// keeps its previous content.
void write_file_atomically(const std::filesystem::path& target, std::string_view content,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

// The temporary file that write_file_atomically writes beside `target`.
std::filesystem::path temporary_path_for(const std::filesystem::path& target);

}  // namespace quorvane::util
