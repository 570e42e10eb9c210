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

#ifndef _WIN32
// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the connections up to
// `backlog` and leaves further ones unanswered, and the test's own threads do nothing for them.
// Linux's behaviour: Windows refuses the connections beyond the backlog instead.
class SilentListener {
 public:
  explicit SilentListener(int backlog);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::int64_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::int64_t port_ = 0;
};
#endif

// A port on 127.0.0.1 where nothing listens (it did a moment ago).
std::int64_t closed_loopback_port();

}  // namespace quorvane::testing
