#pragma once

// Runs a short helper command to its end and hands back what it wrote.

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::platform {

struct CommandResult {
  int exit_code = 0;
  std::string standard_output;  // the bytes as the command wrote them
  std::string standard_error;
};

// Runs `program` (a path, or a name looked up on the search path) with `arguments` as one
// argument vector, without a console window, and waits for it. A non-zero exit code is a
// result, not an error; a command killed by a signal reports -1.
// Throws std::runtime_error when the command cannot be started, or when it outlives `limit`
// (it is killed first).
CommandResult run_command(const std::string& program, const std::vector<std::string>& arguments,
                          std::chrono::milliseconds limit);

}  // namespace quorvane::platform
