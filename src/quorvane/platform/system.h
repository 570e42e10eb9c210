#pragma once

// Small facts about the machine and the process, answered by the host's backend.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane::platform {

// The running executable, absolute, with links resolved.
std::filesystem::path executable_path();

// The command-line arguments after the program's own path, as UTF-8. On Windows they come from
// the wide command line: the C runtime's narrow `argv` has lost every letter outside the ANSI
// code page.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// The value of the environment variable `name` as UTF-8; nothing when it is not set. On Windows
// it is read from the process's wide environment, for the same reason.
std::optional<std::string> environment_variable(const std::string& name);

// Sets `name` to `value` (UTF-8) for this process and the children it starts.
void set_environment_variable(const std::string& name, const std::string& value);

// The per-user folder that holds the program's runtime folder when no override is given:
// the local application-data folder on Windows (the shell's known folder), the XDG data folder
// on Linux.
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
