#pragma once

// Times plain TCP connects on a thread of its own, so that what is measured is the connect
// itself and not the event loop it would otherwise share: a probe's clock starts just before
// its connect begins and stops once its close is done, and the thread starts only a few
// probes between two looks at the sockets, so that no probe waits long behind the others.

#include "quorvane/async/awaitables.h"

#include <QString>
#include <QThread>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quorvane {

class TcpConnectTimer {
 public:
  TcpConnectTimer();
  // Gives up the probes under way; their awaiters get an error.
  ~TcpConnectTimer();
  TcpConnectTimer(const TcpConnectTimer&) = delete;
  TcpConnectTimer& operator=(const TcpConnectTimer&) = delete;

  // Opens a TCP connection to `host` (a name is looked up first) and `port`, without any
  // proxy, and closes it at once: the milliseconds from the start of the connect to the end
  // of the close, or none when the lookup or the connect failed or took longer than `limit`.
  // Cancelling the awaiter gives the probe up.
  async::Future<std::optional<double>> time_connect(const QString& host, quint16 port, std::chrono::milliseconds limit);

 private:
  class Worker;
  struct Inbox;

  std::shared_ptr<Inbox> inbox_;
  QThread thread_;
  Worker* worker_ = nullptr;  // lives on thread_, from the first probe on
  std::uint64_t next_probe_ = 0;
};

}  // namespace quorvane
