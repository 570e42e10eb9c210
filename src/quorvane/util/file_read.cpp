/*
 * Reads a file in binary mode, so that line endings arrive unchanged, and reports a failed open as
 * a filesystem_error.
 */
#include "quorvane/util/file_read.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane::util {

std::string read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Takes the cause from errno, so no call that may overwrite it belongs between the open and this
  // check.
  if (!in) throw fs::filesystem_error("Cannot open file", path, std::error_code(errno, std::generic_category()));
  std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw fs::filesystem_error("Cannot read file", path, std::make_error_code(std::errc::io_error));
  return content;
}

}  // namespace quorvane::util
