/*
 * Gathers characters into a partial line that, with the flag for a preceding CR, is kept between
 * calls, so pieces must be fed in stream order.
 */
#include "quorvane/util/line_splitter.h"

namespace quorvane::util {

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> lines;
  for (char c : bytes) {
    bool ends_line = c == '\n' || c == '\r';
    if (c == '\n' && after_cr_) {
      after_cr_ = false;  // the second half of a CR LF
      continue;
    }
    after_cr_ = c == '\r';
    if (ends_line) {
      lines.push_back(std::move(partial_));
      // A moved-from string has an unspecified value, so it is emptied explicitly.
      partial_.clear();
    } else {
      partial_ += c;
    }
  }
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  after_cr_ = false;
  if (partial_.empty()) return std::nullopt;
  std::string last = std::move(partial_);
  partial_.clear();
  return last;
}

}  // namespace quorvane::util
