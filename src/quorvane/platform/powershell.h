#pragma once

// The texts of the Windows PowerShell runs the uninstall options make. They are plain text
// functions, built and tested on every host; only the Windows backend runs them.

#include "quorvane/platform/uninstall_support.h"

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::platform {

// The two actions the process script applies to each matching process.
inline constexpr std::string_view STOP_ACTION = "Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue";
inline constexpr std::string_view PROBE_ACTION = "Write-Output $_.ProcessId";

// `text` for the inside of a single-quoted PowerShell string: every quote character that ends
// such a string (' and the typographic quotes U+2018 to U+201B) is doubled.
std::string powershell_literal(std::string_view text);

// The script that applies `action` to every Quorvane.exe, sing-box.exe and cfst.exe whose
// executable path begins with one of `roots` (tested in order, ignoring case), except the
// process `current_pid`.
std::string _script(std::string_view action, ProcessId current_pid, const std::vector<std::string>& roots);

// The script that deletes `folder` recursively, errors suppressed.
std::string removal_script(std::string_view folder);

// The number of lines of a probe's output that are process ids (decimal digits only, once
// trimmed); other lines are warnings or errors.
std::size_t count_process_id_lines(std::string_view output);

// The argument vector of one PowerShell run of `script`, the program's name first.
std::vector<std::string> powershell_arguments(std::string_view script);

}  // namespace quorvane::platform
