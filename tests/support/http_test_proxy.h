#pragma once

// A loopback HTTP proxy for the proxy paths: forwards plain requests given in absolute form
// and tunnels CONNECT requests, to 127.0.0.1 only. A client connection is joined to the origin
// of its first request (the tests use one origin per proxy connection). Remembers the first
// request line of each connection.
// With `any_host`, every host name stands for this machine (the request's port on 127.0.0.1):
// a client behind it reaches "other machines" without a name lookup or a packet leaving.

#include <QObject>

#include <memory>
#include <string>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace quorvane::testing {

class HttpTestProxy : public QObject {
 public:
  explicit HttpTestProxy(bool any_host = false);
  ~HttpTestProxy() override;

  quint16 port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // "GET http://127.0.0.1:1234/api/ads" or "CONNECT 127.0.0.1:1234", in order of connection.
  std::vector<std::string> request_lines() const { return lines_; }

 private:
  void accept_pending();
  void on_client_data(QTcpSocket* client);

  std::unique_ptr<QTcpServer> server_;
  quint16 port_ = 0;
  bool any_host_ = false;
  std::vector<std::string> lines_;
};

}  // namespace quorvane::testing
