#pragma once

// File writes that must survive a crash: the content reaches the disk before a file replaces
// another.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// Creates or truncates `path`, writes `content` and flushes it to the disk before returning.
// `mode`: the file's permission bits where the platform has them, set even when the file existed.
void write_file_synced(const std::filesystem::path& path, std::string_view content,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// Moves `source` over `target` in one step, replacing it.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// `text` with each line feed written as the platform's line ending for text files.
std::string native_line_endings(std::string_view text);

}  // namespace quorvane::platform
