#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// The arguments after the program's own path.
inline std::vector<std::string> arguments_of(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// An option counts only when one whole argument equals it exactly (same case, nothing appended).
inline bool has_option(const std::vector<std::string>& arguments, std::string_view option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

}  // namespace quorvane
