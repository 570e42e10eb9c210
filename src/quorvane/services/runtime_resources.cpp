#include "quorvane/services/runtime_resources.h"

#include "quorvane/constants.h"
#include "quorvane/logging_utils.h"
#include "quorvane/platform/file_times.h"
#include "quorvane/platform/files.h"
#include "quorvane/util/atomic_file.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace quorvane {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.runtime_resources");
  return instance;
}

std::chrono::seconds whole_seconds(const fs::path& file) {
  return std::chrono::floor<std::chrono::seconds>(fs::last_write_time(file).time_since_epoch());
}

std::ifstream open_for_reading(const fs::path& file) {
  std::ifstream stream(file, std::ios::binary);
  if (!stream) throw fs::filesystem_error("Cannot read file", file, std::make_error_code(std::errc::io_error));
  return stream;
}

bool same_content(const fs::path& first, const fs::path& second) {
  std::ifstream a = open_for_reading(first);
  std::ifstream b = open_for_reading(second);
  std::vector<char> left(1 << 16);
  std::vector<char> right(1 << 16);
  while (true) {
    a.read(left.data(), static_cast<std::streamsize>(left.size()));
    b.read(right.data(), static_cast<std::streamsize>(right.size()));
    std::streamsize count = a.gcount();
    if (count != b.gcount()) return false;
    if (std::memcmp(left.data(), right.data(), static_cast<std::size_t>(count)) != 0) return false;
    if (count == 0) return true;
  }
}

bool may_keep_readable(const fs::path& source, const fs::path& target, RuntimeResourceManager::Kind kind);

// A working copy that cannot be looked at just now (on Windows, one that another start is
// replacing at this moment) is copied afresh rather than failing the start.
bool may_keep(const fs::path& source, const fs::path& target, RuntimeResourceManager::Kind kind) {
  try {
    return may_keep_readable(source, target, kind);
  } catch (const fs::filesystem_error&) {
    return false;  // a source that cannot be read fails the copy instead, with its own error
  }
}

bool may_keep_readable(const fs::path& source, const fs::path& target, RuntimeResourceManager::Kind kind) {
  // A link or a FIFO where a working copy belongs is replaced, never followed.
  if (!platform::is_plain_file(target)) return false;
  bool same_size = fs::file_size(target) == fs::file_size(source);
  switch (kind) {
    case RuntimeResourceManager::Kind::Executable:
      return same_size && same_content(source, target);
    case RuntimeResourceManager::Kind::RuleSet: {
      auto target_time = whole_seconds(target);
      auto source_time = whole_seconds(source);
      return target_time > source_time || (same_size && target_time >= source_time);
    }
    case RuntimeResourceManager::Kind::Data:
      return same_size && whole_seconds(target) >= whole_seconds(source);
  }
  return false;
}

// Written beside the target and then moved over it, so that a failed copy never leaves a
// half-written file where a working copy is expected. Each copy has a temporary file of its
// own: two starts refreshing the same working copy at once never write into one file.
void copy_over(const fs::path& source, const fs::path& target) {
  fs::create_directories(target.parent_path());
  const fs::path partial = util::unique_temporary_path(target);
  try {
    fs::copy_file(source, partial);  // refuses anything already there, links included
    fs::permissions(partial, fs::status(source).permissions(), fs::perm_options::replace);
    platform::copy_file_times(source, partial);
    platform::replace_file(partial, target);
  } catch (...) {
    std::error_code ignored;
    fs::remove(partial, ignored);
    throw;
  }
}

}  // namespace

RuntimeResourceManager::RuntimeResourceManager(AppPaths paths) : paths(std::move(paths)) {}

fs::path RuntimeResourceManager::singbox_path() const { return paths.runtime_core_dir / SINGBOX_EXECUTABLE; }

fs::path RuntimeResourceManager::cfst_path() const { return paths.runtime_core_dir / CFST_EXECUTABLE; }

void RuntimeResourceManager::ensure() const {
  paths.ensure();
  const std::pair<std::string_view, Kind> shipped[] = {
      {SINGBOX_EXECUTABLE, Kind::Executable},
      {"geoip-cn.srs", Kind::RuleSet},
      {"geosite-cn.srs", Kind::RuleSet},
      {"ip.txt", Kind::Data},
  };
  for (const auto& [name, kind] : shipped) {
    _sync_file(paths.source_core_dir / name, paths.runtime_core_dir / name, kind);
  }
  // The speed-test tool is optional: without it nothing is said, and an earlier copy stays.
  fs::path cfst_source = paths.source_core_dir / CFST_EXECUTABLE;
  if (fs::exists(cfst_source)) _sync_file(cfst_source, cfst_path(), Kind::Executable);
}

void RuntimeResourceManager::_sync_file(const fs::path& source, const fs::path& target, Kind kind) const {
  if (!fs::exists(source)) {
    logger().warning("Runtime resource missing: %s", source);
    return;
  }
  if (may_keep(source, target, kind)) return;
  copy_over(source, target);
}

}  // namespace quorvane
