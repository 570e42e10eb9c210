/*
 * Builds the line in one pass per argument, holding back each run of backslashes until what
 * follows shows whether it must be doubled.
 */
#include "quorvane/platform/command_line_quoting.h"

namespace quorvane::platform {

std::string windows_command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (quoted) line += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        line.append(backslashes * 2 + 1, '\\');
      } else {
        line.append(backslashes, '\\');
      }
      backslashes = 0;
      line += c;
    }
    line.append(quoted ? backslashes * 2 : backslashes, '\\');
    if (quoted) line += '"';
  }
  return line;
}

}  // namespace quorvane::platform
