/*
 * Answers HTTP/1.1 requests with what the handler returns, whole or deliberately slow, cut short
 * or endless. Bytes gather in a buffer for each socket; serve_next takes one complete request from
 * it, records it and calls the handler, respond and send_pieces write the answer, and answered
 * turns back to serve_next. The `answering` flag lets a connection have one request in work at a
 * time, so answers keep the order of the requests. The handler runs on the event loop's thread, so
 * one that blocks holds up every connection.
 */
#include "support/http_test_server.h"

#include "support/test_pki.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <stdexcept>

namespace quorvane::testing {

namespace {

std::string lower(std::string text) {
  // std::tolower is undefined for negative values, which a plain char above 127 can be, hence the
  // cast.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(const std::string& text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  auto end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Another status still gets a reason text: 418 gives "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

// Parses one complete request at the front of `buffer`; nothing when more bytes are needed.
std::optional<HttpRequest> take_request(QByteArray& buffer) {
  // Nothing leaves the buffer until the whole request is there, so an incomplete one is parsed
  // afresh when more bytes come.
  qsizetype head_end = buffer.indexOf("\r\n\r\n");
  if (head_end < 0) return std::nullopt;
  std::string head = buffer.left(head_end).toStdString();
  HttpRequest request;
  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  std::size_t first = request_line.find(' ');
  std::size_t second = request_line.find(' ', first + 1);
  request.method = request_line.substr(0, first);
  request.target = request_line.substr(first + 1, second - first - 1);
  // A request that came through a proxy may name its target in absolute form, as servers
  // must accept: the path and query are what count.
  if (std::size_t scheme_end = request.target.find("://"); !request.target.starts_with('/') && scheme_end != std::string::npos) {
    std::size_t slash = request.target.find('/', scheme_end + 3);
    request.target = slash == std::string::npos ? "/" : request.target.substr(slash);
  }
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      request.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }
    at = end + 2;
  }
  qsizetype length = 0;
  if (auto it = request.headers.find("content-length"); it != request.headers.end()) length = std::stoll(it->second);
  // With the head's end at 60 and a Content-Length of 5 the request takes 69 bytes. At 65 bytes it
  // waits; bytes past 69 stay for the next request.
  qsizetype total = head_end + 4 + length;
  if (buffer.size() < total) return std::nullopt;
  request.body = buffer.mid(head_end + 4, length);
  buffer.remove(0, total);
  return request;
}

// The size is in hexadecimal: a piece of 26 bytes starts with "1a". An empty piece would read as
// the end of the body, and send_pieces does not frame one.
QByteArray chunk_frame(const QByteArray& piece) {
  return QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
}

}  // namespace

HttpResponse HttpResponse::json(const std::string& text, int status) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = QByteArray::fromStdString(text);
  return response;
}

HttpResponse HttpResponse::redirect(int status, const std::string& location) {
  HttpResponse response;
  response.status = status;
  response.headers.emplace_back("Location", location);
  return response;
}

HttpTestServer::HttpTestServer(Handler handler, Scheme scheme, quint16 port) : handler_(std::move(handler)), scheme_(scheme) {
  if (scheme == Scheme::Https) {
    auto tls_server = std::make_unique<QSslServer>();
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(test_pki().server_certificate);
    config.setPrivateKey(test_pki().server_key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    tls_server->setSslConfiguration(config);
    server_ = std::move(tls_server);
  } else {
    server_ = std::make_unique<QTcpServer>();
  }
  // With QSslServer this signal comes once the handshake is done and the socket can be taken,
  // whereas newConnection comes before it.
  QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { accept_pending(); });
  if (!server_->listen(QHostAddress::LocalHost, port)) {
    throw std::runtime_error("Test server cannot listen: " + server_->errorString().toStdString());
  }
  port_ = server_->serverPort();
}

// The sockets must go while the members still exist, since their disconnected handler erases from
// connections_.
HttpTestServer::~HttpTestServer() { stop(); }

std::string HttpTestServer::base_url() const {
  return std::string(scheme_ == Scheme::Https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> HttpTestServer::paths() const {
  std::vector<std::string> out;
  for (const auto& request : requests_) out.push_back(request.path);
  return out;
}

void HttpTestServer::stop() {
  server_->close();
  // abort emits disconnected, whose handler erases from connections_; walking a moved-out map
  // keeps that from invalidating the loop.
  auto open = std::move(connections_);
  connections_.clear();
  for (auto& [socket, connection] : open) {
    socket->abort();
    socket->deleteLater();
  }
}

void HttpTestServer::accept_pending() {
  while (QTcpSocket* socket = server_->nextPendingConnection()) {
    // Creates the entry; the readyRead handler ignores a socket without one, as after stop().
    connections_[socket];
    QObject::connect(socket, &QIODevice::readyRead, this, [this, socket] {
      auto it = connections_.find(socket);
      if (it == connections_.end()) return;
      it->second.buffer.append(socket->readAll());
      serve_next(socket);
    });
    QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
      connections_.erase(socket);
      socket->deleteLater();
    });
    // Bytes that arrived before the handlers were connected raise no further readyRead, so they
    // are served here.
    if (socket->bytesAvailable() > 0) {
      connections_[socket].buffer.append(socket->readAll());
      serve_next(socket);
    }
  }
}

void HttpTestServer::serve_next(QTcpSocket* socket) {
  auto it = connections_.find(socket);
  if (it == connections_.end() || it->second.answering) return;
  std::optional<HttpRequest> request = take_request(it->second.buffer);
  if (!request) return;
  // Set before the handler and respond run: an answer sent at once clears the flag within this
  // call, and setting it afterwards would block the connection for good.
  it->second.answering = true;
  requests_.push_back(*request);
  HttpResponse response = handler_(*request);
  if (response.delay.count() > 0) {
    // The client may hang up during the delay, which deletes the socket; the guard is then null
    // and the answer is dropped.
    QPointer<QTcpSocket> guarded(socket);
    QTimer::singleShot(response.delay, this, [this, guarded, response] {
      if (guarded) respond(guarded, response);
    });
  } else {
    respond(socket, response);
  }
}

void HttpTestServer::respond(QTcpSocket* socket, const HttpResponse& response) {
  if (response.drop_connection) {
    socket->abort();
    return;
  }
  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason(response.status) + "\r\n";
  if (response.endless_headers) {
    socket->write(head);
    // This path never reaches answered, so the connection stays busy and serves no further
    // request.
    send_headers_without_end(socket);
    return;
  }
  for (const auto& [name, value] : response.headers) head += QByteArray::fromStdString(name + ": " + value + "\r\n");
  if (response.chunked) {
    head += "Transfer-Encoding: chunked\r\n";
  } else {
    head += "Content-Length: " + QByteArray::number(response.announced_length.value_or(response.body.size())) + "\r\n";
  }
  head += "\r\n";
  socket->write(head);
  // Later pieces are sent from timers after the caller's response is gone, so they share a copy.
  send_pieces(socket, std::make_shared<HttpResponse>(response), 0);
}

void HttpTestServer::send_pieces(QPointer<QTcpSocket> socket, std::shared_ptr<HttpResponse> response, qsizetype offset) {
  if (!socket) return;
  const QByteArray& body = response->body;
  // A body of 10 bytes with a piece size of 4 goes out as 4, 4 and 2 bytes, with a pause between
  // pieces but none after the last.
  qsizetype size = response->piece_size > 0 ? response->piece_size : body.size();
  if (offset < body.size()) {
    QByteArray piece = body.mid(offset, size);
    socket->write(response->chunked ? chunk_frame(piece) : piece);
    offset += piece.size();
  }
  if (offset < body.size()) {
    QTimer::singleShot(response->piece_pause, this, [this, socket, response, offset] { send_pieces(socket, response, offset); });
    return;
  }
  if (response->chunked) socket->write("0\r\n\r\n");
  // With 100 bytes announced and 40 sent the client would wait for the other 60; closing the
  // connection shows it that the body ended early.
  bool cut_short = !response->chunked && response->announced_length && *response->announced_length > body.size();
  answered(socket, cut_short);
}

void HttpTestServer::send_headers_without_end(QTcpSocket* socket) {
  // A block of lines each millisecond while the last few are still on their way: far faster
  // than a client that reads them a byte at a time, and the loop stays free for the test's own
  // work (and a client's memory for the others').
  static const QByteArray lines = QByteArray("X-Filler: " + QByteArray(1000, 'a') + "\r\n").repeated(64);
  auto* feeder = new QTimer(socket);
  QObject::connect(feeder, &QTimer::timeout, socket, [socket] {
    // A block is 64 lines of 1012 bytes, 64768 in all, so writing pauses while 259072 bytes or
    // more are unsent. The timer is the socket's child and ends with it.
    if (socket->bytesToWrite() < 4 * lines.size()) socket->write(lines);
  });
  feeder->start(1);
}

void HttpTestServer::answered(QTcpSocket* socket, bool close) {
  if (close) {
    socket->disconnectFromHost();
    return;
  }
  // A plain find, so that a connection already dropped is not entered again.
  auto it = connections_.find(socket);
  if (it == connections_.end()) return;
  it->second.answering = false;
  serve_next(socket);  // a request that arrived meanwhile
}

}  // namespace quorvane::testing
