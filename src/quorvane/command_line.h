#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// An option counts only when one whole argument equals it exactly (same case, nothing appended).
bool has_option(const std::vector<std::string>& arguments, std::string_view option);

// The options that hand a copy of the program this process's runtime folder and server
// override: "--runtime-root" and `runtime_root` made absolute, then "--server-override" and
// QUORVANE_SERVER_OVERRIDE when that is set. An elevated copy started through the Windows shell
// gets a fresh environment, and one that runs under another administrator's account another
// profile: these options are how it keeps the user's folder and server.
std::vector<std::string> carried_environment_arguments(const std::filesystem::path& runtime_root);

// Sets QUORVANE_RUNTIME_ROOT and QUORVANE_SERVER_OVERRIDE for this process from the options
// above where `arguments` hold them, before anything reads the variables.
void apply_carried_environment(const std::vector<std::string>& arguments);

}  // namespace quorvane
