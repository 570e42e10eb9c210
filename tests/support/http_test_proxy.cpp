/*
 * Joins each client connection to one port on this machine, chosen from the head of its first
 * request. on_client_data reads that head once, records its request line and opens an upstream
 * socket; when that connects, splice carries bytes both ways without looking at them. Later
 * requests on the connection are therefore neither recorded nor rewritten. It all runs from socket
 * signals, so the thread's event loop must turn for anything to move.
 */
#include "support/http_test_proxy.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <stdexcept>

namespace quorvane::testing {

namespace {

// Splices two sockets: what one reads, the other writes; either closing closes both.
void splice(QAbstractSocket* a, QAbstractSocket* b) {
  // These turn null when a socket is deleted, so a handler that outlives one side skips it.
  QPointer<QAbstractSocket> pa(a), pb(b);
  auto pump = [](QPointer<QAbstractSocket> from, QPointer<QAbstractSocket> to) {
    if (from && to) to->write(from->readAll());
  };
  QObject::connect(a, &QIODevice::readyRead, b, [=] { pump(pa, pb); });
  QObject::connect(b, &QIODevice::readyRead, a, [=] { pump(pb, pa); });
  // disconnectFromHost still sends what was written before it closes, so the last bytes from one
  // side reach the other; abort would lose them.
  auto close_both = [pa, pb] {
    if (pa) pa->disconnectFromHost();
    if (pb) pb->disconnectFromHost();
  };
  QObject::connect(a, &QAbstractSocket::disconnected, b, close_both);
  QObject::connect(b, &QAbstractSocket::disconnected, a, close_both);
  QObject::connect(a, &QAbstractSocket::disconnected, a, &QObject::deleteLater);
  QObject::connect(b, &QAbstractSocket::disconnected, b, &QObject::deleteLater);
}

bool is_loopback(const QString& host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace

HttpTestProxy::HttpTestProxy(bool any_host) : server_(std::make_unique<QTcpServer>()), any_host_(any_host) {
  QObject::connect(server_.get(), &QTcpServer::pendingConnectionAvailable, this, [this] { accept_pending(); });
  if (!server_->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("Test proxy cannot listen");
  port_ = server_->serverPort();
}

// Upstream sockets are children of this object and client sockets of server_, which has no parent,
// hence the two searches.
HttpTestProxy::~HttpTestProxy() {
  // Quietly: no splice handler may run while the sockets go away.
  QList<QAbstractSocket*> sockets = findChildren<QAbstractSocket*>() + server_->findChildren<QAbstractSocket*>();
  for (QAbstractSocket* socket : sockets) {
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
  }
}

void HttpTestProxy::accept_pending() {
  while (QTcpSocket* client = server_->nextPendingConnection()) {
    QObject::connect(client, &QIODevice::readyRead, this, [this, client] { on_client_data(client); });
  }
}

void HttpTestProxy::on_client_data(QTcpSocket* client) {
  // Wait for the whole head of the first request.
  QByteArray head = client->peek(client->bytesAvailable());
  // peek leaves the bytes in the socket, so a head that comes in parts is searched again from its
  // start at the next readyRead.
  qsizetype head_end = head.indexOf("\r\n\r\n");
  if (head_end < 0) return;
  QObject::disconnect(client, &QIODevice::readyRead, this, nullptr);

  QByteArray request_line = head.left(head.indexOf("\r\n"));
  QList<QByteArray> parts = request_line.split(' ');
  if (parts.size() < 3) {
    client->abort();
    return;
  }
  QByteArray method = parts[0];
  QByteArray target = parts[1];
  lines_.push_back((method + " " + target).toStdString());

  QString host;
  quint16 port = 0;
  QByteArray forward;
  bool tunnel = method == "CONNECT";
  if (tunnel) {
    QUrl authority("//" + QString::fromLatin1(target));
    host = authority.host();
    port = static_cast<quint16>(authority.port(443));
    client->read(head_end + 4);
  } else {
    QUrl url(QString::fromLatin1(target));
    host = url.host();
    port = static_cast<quint16>(url.port(80));
    // Rewrite the absolute target to its origin form; headers and body pass unchanged.
    QByteArray origin = url.path(QUrl::FullyEncoded).toLatin1();
    if (origin.isEmpty()) origin = "/";
    if (url.hasQuery()) origin += "?" + url.query(QUrl::FullyEncoded).toLatin1();
    client->read(request_line.size());
    forward = method + " " + origin + " " + parts[2];
  }
  if (!any_host_ && !is_loopback(host)) {
    client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    client->disconnectFromHost();
    return;
  }

  auto* upstream = new QTcpSocket(this);
  QPointer<QAbstractSocket> guarded_client(client);
  QObject::connect(upstream, &QAbstractSocket::connected, this, [guarded_client, upstream, tunnel, forward] {
    if (!guarded_client) {
      upstream->abort();
      return;
    }
    if (tunnel) {
      guarded_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      upstream->write(forward);
    }
    // Bytes that came while the upstream was connecting raise no new readyRead, so they are passed
    // on here, after the rewritten request line and before splice takes over.
    upstream->write(guarded_client->readAll());
    splice(guarded_client, upstream);
  });
  QObject::connect(upstream, &QAbstractSocket::errorOccurred, this, [guarded_client, upstream] {
    // An origin that closes an established connection also lands here; splice handles that, and
    // the 502 is for a failed connect.
    if (upstream->state() == QAbstractSocket::ConnectedState) return;
    if (guarded_client) {
      guarded_client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      guarded_client->disconnectFromHost();
    }
    upstream->deleteLater();
  });
  upstream->connectToHost(QHostAddress::LocalHost, port);
}

}  // namespace quorvane::testing
