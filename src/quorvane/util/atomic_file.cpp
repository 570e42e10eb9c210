#include "quorvane/util/atomic_file.h"

#include "quorvane/platform/files.h"

#include <QRandomGenerator>

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::util {

fs::path unique_temporary_path(const fs::path& target) {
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
  pending_ = false;
}

void write_file_atomically(const fs::path& target, std::string_view content, std::optional<fs::perms> mode) {
  if (const fs::path folder = target.parent_path(); !folder.empty()) fs::create_directories(folder);
  PendingFile(target, content, mode).commit();
}

}  // namespace quorvane::util
