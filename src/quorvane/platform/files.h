#pragma once

// File writes that must survive a crash, and files that keep secrets: the content reaches the
// disk before a file replaces another, a temporary file is always a new file of the program's
// own, and no link planted in the runtime folder is ever followed.

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::platform {

// The failure for a link, a FIFO, a folder or anything else that stands where a plain file of
// the program's own is expected.
class NotAPlainFile : public std::filesystem::filesystem_error {
 public:
  using std::filesystem::filesystem_error::filesystem_error;
};

// Whether `path` is a plain file itself (a link to one is not).
bool is_plain_file(const std::filesystem::path& path);

// Creates `path`, writes `content` and flushes it to the disk before returning. `path` must not
// exist yet: anything there, a link included, fails the call with std::errc::file_exists and
// is left alone. `mode`: the file's permission bits where the platform has them. When writing
// fails, the file that the call created is removed again.
void write_new_file_synced(const std::filesystem::path& path, std::string_view content,
                           std::optional<std::filesystem::perms> mode = std::nullopt);

// Moves `source` over `target` in one step, replacing it.
void replace_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The whole content of a file that keeps a secret. Refuses a link and anything but a plain
// file (NotAPlainFile), never waiting for one, and first takes from the file every permission
// bit outside `mode` (where the platform has them; a file system that refuses the change still
// lets the file be read).
std::string read_private_file(const std::filesystem::path& path, std::filesystem::perms mode);

// Opens a plain file for appending in binary mode, creating it when missing. Refuses a link
// and anything but a plain file (NotAPlainFile) at once: a FIFO never holds the caller, with a
// reader or without. Other failures throw std::filesystem::filesystem_error.
std::FILE* open_plain_file_for_append(const std::filesystem::path& path);

// Takes from a folder every permission bit outside `mode`, where the platform has them. A link
// is not followed, and a refusal is no failure.
void restrict_folder(const std::filesystem::path& folder, std::filesystem::perms mode);

// Whether `path` is itself a link, looked at and never followed: a symbolic link, and on Windows
// every reparse point (junctions and mount points too, which any user may make). A walk that
// deletes or changes a tree removes or passes over such an entry and never goes into it.
bool is_link(const std::filesystem::path& path);

// Removes the link `path` itself, never what it points to; false when it stays.
bool remove_link(const std::filesystem::path& path);

// `text` with each line feed written as the platform's line ending for text files.
std::string native_line_endings(std::string_view text);

}  // namespace quorvane::platform
