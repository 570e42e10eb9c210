/*
 * Tells the program about its surroundings on Linux (arguments, environment, own path, data
 * folder, languages) and creates its private folders. The functions keep no state of their own;
 * they work on the process environment, the file system and the C locale.
 * create_real_private_directory() first clears a link out of the way, then leaves the rest to
 * create_private_directory().
 */
#include "quorvane/platform/system.h"

#include "quorvane/util/text.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {
// Unset and empty look the same here; environment_variable() tells them apart.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

std::vector<std::string> command_line_arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

std::optional<std::string> environment_variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::optional<std::string>(value) : std::nullopt;
}

void set_environment_variable(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw std::system_error(errno, std::generic_category(), "setenv " + name);
  }
}

fs::path executable_path() { return fs::canonical("/proc/self/exe"); }

fs::path default_runtime_parent() {
  if (std::string data_home = environment("XDG_DATA_HOME"); !data_home.empty()) return data_home;
  return fs::path(environment("HOME")) / ".local" / "share";
}

void create_private_directory(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return;
  int error = errno;
  std::error_code ignored;
  // An existing folder is accepted with the mode it has. is_directory follows links, so a link to
  // a folder passes too.
  if (error == EEXIST && fs::is_directory(folder, ignored)) return;
  if (error == EEXIST) error = ENOTDIR;
  throw fs::filesystem_error("Cannot create folder", folder, std::error_code(error, std::generic_category()));
}

void create_real_private_directory(const fs::path& folder) {
  struct stat info {};
  // lstat looks at the link itself, and unlink removes it without touching its target. When
  // nothing is there, lstat fails and the folder is simply created.
  if (::lstat(folder.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && ::unlink(folder.c_str()) != 0) {
    throw fs::filesystem_error("Cannot remove link", folder, std::error_code(errno, std::generic_category()));
  }
  create_private_directory(folder);
}

std::vector<std::string> system_language_names() {
  std::vector<std::string> names;
  // LANGUAGE is a colon-separated list of preferences, tried in its order.
  for (auto& name : util::split(environment("LANGUAGE"), ':')) names.push_back(name);
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) names.push_back(environment(variable));
  // The C runtime's character-classification locale, without its code-set suffix.
  if (const char* current = std::setlocale(LC_CTYPE, nullptr)) {
    std::string name = current;
    // "de_DE.UTF-8" gives "de_DE"; without a dot find returns npos and the whole name stays, as
    // with "C".
    names.push_back(name.substr(0, name.find('.')));
  }
  return names;
}

}  // namespace quorvane::platform
