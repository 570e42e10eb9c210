#pragma once

// How the Windows backends talk to the shell (ShellExecuteW) and start programs
// (CreateProcessW): the parameter text and command line of a start and the reading of the
// shell's answer. Plain text rules, so they are checked on every host.

#include <cstdint>
#include <string>
#include <vector>

namespace quorvane::platform {

// The shell's answer to a start, read as a signed value: greater than 32 means it began;
// 32 and below are error codes.
bool shell_start_succeeded(std::intptr_t answer);

// The parameter text for `arguments`: each one in double quotes, with the quoting of the
// Windows command-line rule (backslashes before a quote doubled, the quote escaped), so that
// the started program reads back exactly `arguments`; joined by one blank. No arguments give
// the empty text.
std::string shell_parameters(const std::vector<std::string>& arguments);

// A whole command line for `arguments` (the program first) by the same rule, with double
// quotes only around an argument that holds a blank or a tab, or is empty.
std::string windows_command_line(const std::vector<std::string>& arguments);

}  // namespace quorvane::platform
