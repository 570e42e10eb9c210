#pragma once

#include <QTcpServer>

#include <cstdint>

namespace quorvane::testing {

// A TCP listener on 127.0.0.1 that accepts every connection at once, counts it and drops it.
class LoopbackListener {
 public:
  LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::int64_t port() const { return server_.serverPort(); }
  int accepted() const { return accepted_; }

 private:
  QTcpServer server_;
  int accepted_ = 0;
};

// A port on 127.0.0.1 where nothing listens (it did a moment ago).
std::int64_t closed_loopback_port();

}  // namespace quorvane::testing
