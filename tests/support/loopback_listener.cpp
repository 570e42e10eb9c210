#include "support/loopback_listener.h"

#include <QTcpSocket>

#include <stdexcept>

namespace quorvane::testing {

LoopbackListener::LoopbackListener() {
  // Room for many connections arriving at once before the loop turns to accept them.
  server_.setListenBacklogSize(4096);
  if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("Cannot listen on 127.0.0.1");
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      ++accepted_;
      socket->abort();
      socket->deleteLater();
    }
  });
}

std::int64_t closed_loopback_port() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("Cannot listen on 127.0.0.1");
  std::int64_t port = server.serverPort();
  server.close();
  return port;
}

}  // namespace quorvane::testing
