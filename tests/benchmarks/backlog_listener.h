#pragma once

// A TCP listener on 127.0.0.1 that nobody accepts from: the kernel completes the connections up
// to its backlog, so that probing it costs the benchmark's own threads nothing, as a server on
// another machine would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace quorvane::bench {

class BacklogListener {
 public:
  BacklogListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("Cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~BacklogListener() { ::close(fd_); }
  BacklogListener(const BacklogListener&) = delete;
  BacklogListener& operator=(const BacklogListener&) = delete;

  std::int64_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::int64_t port_ = 0;
};

}  // namespace quorvane::bench
