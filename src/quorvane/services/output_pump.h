#pragma once

#include "quorvane/logging_utils.h"
#include "quorvane/platform/child_process.h"

#include <functional>
#include <string>
#include <thread>

namespace quorvane {

// Relays one output stream of the proxy core, line by line, on a thread of its own. Each
// line (invalid UTF-8 replaced by U+FFFD, white space stripped from both ends; blank lines are
// dropped) goes first to `on_line`, then to the log as "sing-box: <line>" at `level`.
// `on_end` runs once when the pump stops reading. Both callbacks run on the pump's thread.
class OutputPump {
 public:
  using LineCallback = std::function<void(const std::string&)>;

  OutputPump(platform::OutputStream& stream, LogLevel level, LineCallback on_line, std::function<void()> on_end);
  // Interrupts the stream, so that the thread ends even while the stream is still open, and
  // waits for it.
  ~OutputPump();
  OutputPump(const OutputPump&) = delete;
  OutputPump& operator=(const OutputPump&) = delete;

 private:
  void _reader();

  platform::OutputStream& stream_;
  LogLevel level_;
  LineCallback on_line_;
  std::function<void()> on_end_;
  std::thread thread_;
};

}  // namespace quorvane
