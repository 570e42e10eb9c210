#pragma once

#include "quorvane/logging_utils.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quorvane::testing {

// Collects the log lines written while it lives (root threshold INFO, as the program runs).
class LogCapture {
 public:
  LogCapture() : handler_(std::make_shared<Handler>()) {
    set_root_threshold(LogLevel::Info);
    add_root_handler(handler_);
  }
  ~LogCapture() { reset_root_handlers(); }

  // Every record, each with its report lines, as written.
  std::vector<std::string> lines() const {
    std::lock_guard lock(handler_->mutex);
    return handler_->lines;
  }
  // The records whose line contains `text`.
  std::vector<std::string> matching(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The record text after "name: " of each line at `level` from `logger`, in order.
  std::vector<std::string> messages(const std::string& logger, const std::string& level) const {
    std::vector<std::string> out;
    std::string marker = "[" + level + "] " + logger + ": ";
    for (auto& line : lines()) {
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      std::string message = line.substr(at + marker.size());
      out.push_back(message.substr(0, message.find('\n')));
    }
    return out;
  }

 private:
  struct Handler : LogHandler {
    void write_line(const std::string& line) override {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Handler> handler_;
};

}  // namespace quorvane::testing
