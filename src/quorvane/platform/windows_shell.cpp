#include "quorvane/platform/windows_shell.h"

namespace quorvane::platform {

bool shell_start_succeeded(std::intptr_t answer) { return answer > 32; }

namespace {
// One argument in the form CommandLineToArgvW and the C runtime read back unchanged:
// a run of backslashes is literal unless a quote follows it, so the run is doubled before an
// escaped quote and before the closing quote.
std::string quoted(const std::string& argument) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    out += c;
    backslashes = 0;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}
}  // namespace

std::string shell_parameters(const std::vector<std::string>& arguments) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += quoted(argument);
  }
  return text;
}

}  // namespace quorvane::platform
