/*
 * Builds PowerShell script texts and argument vectors and counts the process ids in a script's
 * output; nothing is run here. Roots and folders go through powershell_literal before they are
 * placed between single quotes, so a quote in a path cannot end the string early. The process
 * script takes its action as ready-made code, and an action that prints ids yields the output that
 * count_process_id_lines reads.
 */
#include "quorvane/platform/powershell.h"

#include "quorvane/util/text.h"

#include <algorithm>

namespace quorvane::platform {

namespace {
// U+2018 to U+201B in UTF-8: E2 80 98 .. E2 80 9B.
bool is_typographic_quote(std::string_view text, std::size_t at) {
  return at + 2 < text.size() && static_cast<unsigned char>(text[at]) == 0xE2 &&
         static_cast<unsigned char>(text[at + 1]) == 0x80 && static_cast<unsigned char>(text[at + 2]) >= 0x98 &&
         static_cast<unsigned char>(text[at + 2]) <= 0x9B;
}
}  // namespace

std::string powershell_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    // The number of bytes to double, 0 for an ordinary byte. "it's" becomes "it''s"; a typographic
    // quote is copied as a whole three-byte unit, since doubling single bytes would break the
    // UTF-8.
    const std::size_t length = text[i] == '\'' ? 1 : is_typographic_quote(text, i) ? 3 : 0;
    if (length == 0) {
      out.push_back(text[i++]);
      continue;
    }
    out.append(text.substr(i, length)).append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string _script(std::string_view action, ProcessId current_pid, const std::vector<std::string>& roots) {
  std::string quoted_roots;
  for (const auto& root : roots) {
    if (!quoted_roots.empty()) quoted_roots += ",";
    quoted_roots += "'" + powershell_literal(root) + "'";
  }
  // The `break` after the first matching root keeps the action to one run per process when roots
  // overlap. With no roots the list is @() and no process matches.
  return "\n"
         "$currentPid = " + std::to_string(current_pid) + "\n"
         "$roots = @(" + quoted_roots + ")\n"
         "Get-CimInstance Win32_Process -Filter \"Name='Quorvane.exe' OR Name='sing-box.exe' OR Name='cfst.exe'\" | ForEach-Object {\n"
         "    $path = $_.ExecutablePath\n"
         "    if ($path) {\n"
         "        foreach ($root in $roots) {\n"
         "            if ($path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {\n"
         "                if ($_.ProcessId -ne $currentPid) {\n"
         "                    " + std::string(action) + "\n"
         "                }\n"
         "                break\n"
         "            }\n"
         "        }\n"
         "    }\n"
         "}\n";
}

std::string removal_script(std::string_view folder) {
  return "Remove-Item -LiteralPath '" + powershell_literal(folder) + "' -Recurse -Force -ErrorAction SilentlyContinue";
}

std::size_t count_process_id_lines(std::string_view output) {
  std::size_t count = 0;
  for (const auto& line : util::split(output, '\n')) {
    const std::string trimmed = util::strip(line);
    // The emptiness test is needed because all_of is true for an empty line. "412\n\nWARNING: 7\n"
    // counts as 1.
    if (!trimmed.empty() && std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      ++count;
    }
  }
  return count;
}

std::vector<std::string> powershell_arguments(std::string_view script) {
  return {"powershell", "-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
}

}  // namespace quorvane::platform
