#pragma once

// Small facts about the machine and the process, answered by the host's backend.

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::platform {

// The running executable, absolute, with links resolved.
std::filesystem::path executable_path();

// The per-user folder that holds the program's runtime folder when no override is given:
// the local application-data folder on Windows, the XDG data folder on Linux.
std::filesystem::path default_runtime_parent();

// Creates one folder readable by the current user only where the platform has such modes.
// An existing folder is left as it is; a file in the way is an error.
void create_private_directory(const std::filesystem::path& folder);

// The same for a folder that must be a real one: a link in its place (to a folder or to
// anything else) is removed, never followed, and the folder made instead.
void create_real_private_directory(const std::filesystem::path& folder);

// The operating system's language names, most specific source first, as it reports them
// ("zh_CN", "fa_IR.UTF-8" ...); empty and repeated names are allowed.
std::vector<std::string> system_language_names();

}  // namespace quorvane::platform
