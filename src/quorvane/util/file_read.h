#pragma once

#include <filesystem>
#include <string>

namespace quorvane::util {

// The whole content of a file as bytes; throws std::filesystem::filesystem_error when it cannot
// be read.
std::string read_whole_file(const std::filesystem::path& path);

}  // namespace quorvane::util
