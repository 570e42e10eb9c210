#pragma once

#include <string>
#include <vector>

namespace quorvane::platform {

// One Windows command line from an argument list, quoted the way the C runtime splits it
// again: arguments joined by blanks; one holding a blank or a tab, or empty, goes between
// double quotes; a double quote gets a backslash, and backslashes before a double quote (or
// before the closing quote) are doubled. Compiled everywhere so that it is tested everywhere.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace quorvane::platform
