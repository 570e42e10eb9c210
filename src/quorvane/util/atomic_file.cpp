/*
 * Replaces a file's content by writing a temporary sibling and renaming it over the target. The
 * PendingFile constructor writes the sibling, commit() renames it, and the destructor deletes it
 * if no rename succeeded. The name built by unique_temporary_path and the pattern in
 * is_unique_temporary_name must change together, or the sweep of leftovers no longer finds them.
 */
#include "quorvane/util/atomic_file.h"

#include "quorvane/platform/files.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::util {

fs::path unique_temporary_path(const fs::path& target) {
  // A dot, 16 digits, ".tmp" and the terminator take 22 characters.
  char suffix[24];
  std::snprintf(suffix, sizeof(suffix), ".%016llx.tmp",
                static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
  fs::path temporary = target;
  temporary += suffix;
  return temporary;
}

PendingFile::PendingFile(const fs::path& target, std::string_view content, std::optional<fs::perms> mode)
    : target_(target), temporary_(unique_temporary_path(target)) {
  platform::write_new_file_synced(temporary_, content, mode);
}

PendingFile::~PendingFile() {
  if (!pending_) return;
  std::error_code ignored;
  fs::remove(temporary_, ignored);
}

void PendingFile::commit() {
  platform::replace_file(temporary_, target_);
  // Reached only when the rename did not throw; otherwise the destructor still removes the
  // temporary file.
  pending_ = false;
}

namespace {

// "<name>.<16 hex digits>.tmp", compared on the native name (wide on Windows, whatever the letters).
bool is_unique_temporary_name(const fs::path& file) {
  // For "a.json.<16 digits>.tmp", stem() drops ".tmp"; what remains has the dot and digits as its
  // extension (17 characters) and "a.json" as its stem.
  if (file.extension() != ".tmp" || file.stem().stem().empty()) return false;
  const auto tag = file.stem().extension().native();
  auto hex = [](auto c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return tag.size() == 17 && std::all_of(tag.begin() + 1, tag.end(), hex);
}

}  // namespace

void remove_abandoned_temporary_files(const fs::path& folder) {
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // symlink_status does not follow links, so a link with a matching name is left alone.
    if (!is_unique_temporary_name(it->path().filename()) || !fs::is_regular_file(it->symlink_status(ignored))) continue;
    fs::remove(it->path(), ignored);
  }
}

void write_file_atomically(const fs::path& target, std::string_view content, std::optional<fs::perms> mode) {
  if (const fs::path folder = target.parent_path(); !folder.empty()) fs::create_directories(folder);
  PendingFile(target, content, mode).commit();
}

}  // namespace quorvane::util
