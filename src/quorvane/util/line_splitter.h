#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::util {

// Cuts a byte stream that arrives in pieces into lines ending at LF, CR or CR LF (a CR LF
// split between two pieces still ends one line).
class LineSplitter {
 public:
  // The lines that `bytes` completes, without their line ends.
  std::vector<std::string> feed(std::string_view bytes);
  // At the end of the stream: the last line when it had no line end.
  std::optional<std::string> finish();

 private:
  std::string partial_;
  bool after_cr_ = false;
};

}  // namespace quorvane::util
