/*
 * Carries two environment settings to another process as option and value pairs: one function
 * builds the arguments from the current settings, and the other turns such arguments back into
 * environment variables.
 */
#include "quorvane/command_line.h"

#include "quorvane/platform/system.h"
#include "quorvane/util/qt_text.h"

#include <algorithm>
#include <utility>

namespace quorvane {

namespace {

// Each option and the variable it carries.
constexpr std::pair<std::string_view, std::string_view> kRuntimeRoot{"--runtime-root", "QUORVANE_RUNTIME_ROOT"};
constexpr std::pair<std::string_view, std::string_view> kServerOverride{"--server-override", "QUORVANE_SERVER_OVERRIDE"};

}  // namespace

bool has_option(const std::vector<std::string>& arguments, std::string_view option) {
  // Only a whole argument matches, so "--runtime-root=/x" does not count as "--runtime-root".
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

std::vector<std::string> carried_environment_arguments(const std::filesystem::path& runtime_root) {
  // Absolute: the copy's working folder is the system's choice.
  std::vector<std::string> arguments{std::string(kRuntimeRoot.first), util::path_text(std::filesystem::absolute(runtime_root))};
  if (auto server = platform::environment_variable(std::string(kServerOverride.second))) {
    arguments.emplace_back(kServerOverride.first);
    arguments.push_back(std::move(*server));
  }
  return arguments;
}

void apply_carried_environment(const std::vector<std::string>& arguments) {
  for (const auto& [option, variable] : {kRuntimeRoot, kServerOverride}) {
    auto at = std::find(arguments.begin(), arguments.end(), option);
    // An option without a following value is ignored: {"--runtime-root", "/srv/q",
    // "--server-override"} sets QUORVANE_RUNTIME_ROOT to "/srv/q" and leaves the other variable as
    // it was.
    if (at != arguments.end() && std::next(at) != arguments.end()) {
      platform::set_environment_variable(std::string(variable), *std::next(at));
    }
  }
}

}  // namespace quorvane
