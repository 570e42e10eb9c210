/*
 * Provides loopback ports that drop connections, leave them waiting in the kernel's queue or have
 * no listener. Each binds port 0, for which the system picks a free port, and reads the number
 * back.
 */
#include "support/loopback_listener.h"

#include <QTcpSocket>

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

namespace quorvane::testing {

LoopbackListener::LoopbackListener() {
  // Room for many connections arriving at once before the loop turns to accept them.
  server_.setListenBacklogSize(4096);
  if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("Cannot listen on 127.0.0.1");
  QObject::connect(&server_, &QTcpServer::newConnection, [this] {
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
      // The count grows only while the event loop turns, as the connections are taken in this
      // handler.
      ++accepted_;
      socket->abort();
      socket->deleteLater();
    }
  });
}

#ifndef _WIN32
SilentListener::SilentListener(int backlog) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The steps run in order and stop at the first failure. getsockname then overwrites the zero
  // port in `address` with the one chosen.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("Cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() { ::close(fd_); }
#endif

std::int64_t closed_loopback_port() {
  QTcpServer server;
  if (!server.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("Cannot listen on 127.0.0.1");
  // Read before close, after which the server reports port 0.
  std::int64_t port = server.serverPort();
  server.close();
  return port;
}

}  // namespace quorvane::testing
