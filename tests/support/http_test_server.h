#pragma once

// A small HTTP/1.1 server on 127.0.0.1 (plain or TLS with the test certificate) that answers
// each request through a handler. Connections stay open for further requests, as a real
// server keeps them; only an answer cut short closes its connection.

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QTcpServer;
class QTcpSocket;

namespace quorvane::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  QByteArray body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  QByteArray body;
  // Wait this long before answering (a slow server).
  std::chrono::milliseconds delay{0};
  // Close the connection without any answer.
  bool drop_connection = false;
  // Send the body with chunked transfer coding instead of Content-Length.
  bool chunked = false;
  // Announce this length instead of the body's (a body cut short when it is larger).
  std::optional<qsizetype> announced_length;
  // Send the body in pieces of this size, `piece_pause` apart (0: all at once).
  qsizetype piece_size = 0;
  std::chrono::milliseconds piece_pause{0};
  // Send the status line and then header lines without end, as fast as the client takes them.
  bool endless_headers = false;

  static HttpResponse json(const std::string& text, int status = 200);
  static HttpResponse redirect(int status, const std::string& location);
};

class HttpTestServer : public QObject {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  enum class Scheme { Http, Https };

  explicit HttpTestServer(Handler handler, Scheme scheme = Scheme::Http, quint16 port = 0);
  ~HttpTestServer() override;

  quint16 port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<HttpRequest> requests() const { return requests_; }
  std::vector<std::string> paths() const;
  void clear_requests() { requests_.clear(); }
  // Connections open now (a client that gave up on an answer has closed its own).
  std::size_t open_connections() const { return connections_.size(); }
  void set_handler(Handler handler) { handler_ = std::move(handler); }
  // Stops listening and drops every open connection: the server is down.
  void stop();

 private:
  struct Connection {
    QByteArray buffer;
    bool answering = false;  // requests that arrive meanwhile wait in the buffer
  };
  void accept_pending();
  void serve_next(QTcpSocket* socket);
  void respond(QTcpSocket* socket, const HttpResponse& response);
  void send_pieces(QPointer<QTcpSocket> socket, std::shared_ptr<HttpResponse> response, qsizetype offset);
  void send_headers_without_end(QTcpSocket* socket);
  void answered(QTcpSocket* socket, bool close);

  Handler handler_;
  Scheme scheme_;
  std::unique_ptr<QTcpServer> server_;
  quint16 port_ = 0;
  std::map<QTcpSocket*, Connection> connections_;
  std::vector<HttpRequest> requests_;
};

}  // namespace quorvane::testing
