#include "quorvane/platform/windows_shell.h"

namespace quorvane::platform {

bool shell_start_succeeded(std::intptr_t answer) { return answer > 32; }

namespace {
// Appends one argument in the form CommandLineToArgvW and the C runtime read back unchanged:
// a run of backslashes is literal unless a quote follows it, so the run is doubled before an
// escaped quote and before the closing quote.
void append_argument(std::string& out, const std::string& argument, bool quote) {
  if (quote) out += '"';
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
  out.append(quote ? backslashes * 2 : backslashes, '\\');
  if (quote) out += '"';
}

template <typename QuoteWhen>
std::string join_arguments(const std::vector<std::string>& arguments, QuoteWhen quote) {
  std::string text;
  for (const auto& argument : arguments) {
    if (!text.empty()) text += ' ';
    append_argument(text, argument, quote(argument));
  }
  return text;
}
}  // namespace

std::string shell_parameters(const std::vector<std::string>& arguments) {
  return join_arguments(arguments, [](const std::string&) { return true; });
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
  return join_arguments(arguments, [](const std::string& argument) {
    return argument.empty() || argument.find_first_of(" \t") != std::string::npos;
  });
}

}  // namespace quorvane::platform
