#include "quorvane/services/api_client.h"

#include "quorvane/async/awaitables.h"
#include "quorvane/errors.h"
#include "quorvane/util/json_reader.h"
#include "quorvane/util/json_writer.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"
#include "quorvane/util/time.h"

#include <QCryptographicHash>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslConfiguration>
#include <QStringDecoder>
#include <QTimer>
#include <QUrl>

#include <charconv>
#include <exception>
#include <memory>

namespace quorvane {

namespace {

using nlohmann::ordered_json;
using util::qstr;

constexpr int kMaxRedirects = 20;
constexpr qint64 kChunkSize = 65536;
// Why one of our limits aborted a reply, kept on the reply: a reason of kAbortReason, and the
// size limit that an answer grew past.
constexpr const char* kAbortReason = "quorvane_abort_reason";
constexpr const char* kConnectTimedOut = "connect";
constexpr const char* kDeadlinePassed = "deadline";
constexpr const char* kHeadersTimedOut = "headers";
constexpr const char* kTooLarge = "too_large";
constexpr const char* kBodyLimit = "quorvane_body_limit";

// The limits of one request as a whole (zero for none), and whether Qt follows its redirects.
struct RequestLimits {
  std::chrono::milliseconds deadline{0};
  std::int64_t max_body_bytes = 0;
  bool qt_follows_redirects = true;
};

void abort_for(QNetworkReply* reply, const char* reason) {
  reply->setProperty(kAbortReason, QString::fromLatin1(reason));
  reply->abort();
}

// The system's proxy settings, asked for each request: the proxy environment variables here,
// the user's Internet Settings on Windows. Qt consults them only when told to.
class SystemProxyFactory : public QNetworkProxyFactory {
 public:
  QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override {
    QList<QNetworkProxy> proxies = systemProxyForQuery(query);
    // No proxy is asked for as the application's setting, which is no proxy too (the program
    // sets none). Qt reads a plain connection made with no proxy at all unbuffered: a byte per
    // system call while it looks for the end of the headers, and while the sender keeps ahead
    // of that, its network thread never returns to its events, so no time limit, abort or
    // closed client could end an answer whose headers never end.
    for (QNetworkProxy& proxy : proxies) {
      if (proxy.type() == QNetworkProxy::NoProxy) proxy = QNetworkProxy(QNetworkProxy::DefaultProxy);
    }
    return proxies;
  }
};

// A finished exchange: the final status and body after redirects.
struct Answer {
  int status = 0;
  QByteArray body;
  QByteArray content_type;
  QByteArray location;  // where a redirect that Qt did not follow points
};

// Owns a reply for the length of one call: aborts it if the call ends early and deletes it
// at once, so that no event Qt still has queued for it arrives after the abort. Calls resume
// from posted events, never inside a signal of the reply. The manager may delete the reply
// first (aclose), hence the guarded pointer.
class ReplyGuard {
 public:
  explicit ReplyGuard(QNetworkReply* reply) : reply_(reply) {}
  ~ReplyGuard() {
    if (!reply_) return;
    if (!reply_->isFinished()) reply_->abort();
    delete reply_.data();
  }
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;
  QNetworkReply* get() const { return reply_; }

 private:
  QPointer<QNetworkReply> reply_;
};

// Qt reports an error status as an error of the reply; these codes are such statuses, not
// failures of the exchange itself.
bool is_status_error(QNetworkReply::NetworkError code) {
  if (code == QNetworkReply::ContentReSendError) return false;
  return (code >= QNetworkReply::ContentAccessDenied && code <= QNetworkReply::UnknownContentError) ||
         code == QNetworkReply::ProtocolInvalidOperationError ||
         (code >= QNetworkReply::InternalServerError && code <= QNetworkReply::UnknownServerError);
}

// The failure of a reply that got no usable answer.
[[noreturn]] void throw_failure(const QNetworkReply& reply) {
  QNetworkReply::NetworkError code = reply.error();
  if (code == QNetworkReply::OperationCanceledError) {
    // Only our limits abort a reply that is still examined: a cancelled task never looks at
    // its reply again. Qt's own wait for data aborts without a reason of ours.
    const QString reason = reply.property(kAbortReason).toString();
    if (reason == QLatin1String(kTooLarge)) throw AnswerTooLargeError(reply.property(kBodyLimit).toLongLong());
    if (reason == QLatin1String(kConnectTimedOut)) throw TransportError(QNetworkReply::TimeoutError, "Connection timed out");
    if (reason == QLatin1String(kHeadersTimedOut)) {
      throw TransportError(QNetworkReply::TimeoutError, "Timed out waiting for the end of the answer's headers");
    }
    if (reason == QLatin1String(kDeadlinePassed)) {
      throw TransportError(QNetworkReply::TimeoutError, "Timed out waiting for the whole answer");
    }
    throw TransportError(QNetworkReply::TimeoutError, "Timed out waiting for data");
  }
  std::string text = util::str(reply.errorString());
  // Qt drops its reason when it refuses a compressed body, damaged or expanding far beyond its
  // size alike, and says "Decompression failed: " alone.
  constexpr std::string_view refused_coding = "Decompression failed:";
  if (text.starts_with(refused_coding) && util::is_blank(std::string_view(text).substr(refused_coding.size()))) {
    text = std::string(refused_coding) + " the compressed body is damaged or expands too far";
  }
  throw TransportError(code, text);
}

TransportError closed_client_error() {
  return TransportError(QNetworkReply::OperationCanceledError, "The HTTP client was closed while the request was in flight");
}

std::optional<int> status_of(const QNetworkReply& reply) {
  QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid()) return std::nullopt;
  return status.toInt();
}

// Qt 6.4 now and then reports an unknown error on a TLS reply that has received its whole
// answer (measured: status 200, the announced body complete and unread). Such a reply is answered.
bool complete_despite_error(const QNetworkReply& reply, qint64 body_bytes) {
  if (reply.error() != QNetworkReply::UnknownNetworkError || !reply.isFinished()) return false;
  bool known = false;
  qint64 announced = reply.header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
  return known && body_bytes == announced;
}

// The final status of a reply that got an answer; throws the TransportError of one that did not.
int answered_status(QNetworkReply& reply) {
  std::optional<int> status = status_of(reply);
  QNetworkReply::NetworkError code = reply.error();
  if (status && (code == QNetworkReply::NoError || (*status >= 400 && is_status_error(code)) ||
                 complete_despite_error(reply, reply.bytesAvailable()))) {
    return *status;
  }
  if (code == QNetworkReply::SslHandshakeFailedError) {
    // A manager keeps failing for a host after one failed handshake until its cache is cleared.
    if (auto* manager = reply.manager()) manager->clearConnectionCache();
  }
  throw_failure(reply);
}

Answer answer_of(QNetworkReply& reply) {
  int status = answered_status(reply);
  return Answer{status, reply.readAll(), reply.header(QNetworkRequest::ContentTypeHeader).toByteArray(),
                reply.rawHeader("Location")};
}

async::Task<Answer> await_answer(QNetworkReply* raw_reply) {
  ReplyGuard reply(raw_reply);
  bool closed = false;
  try {
    co_await async::finished(reply.get());
  } catch (const std::runtime_error&) {
    closed = true;  // the manager went away with the reply
  }
  if (closed || !reply.get()) throw closed_client_error();
  co_return answer_of(*reply.get());
}

// The body as text: decoded by the charset the answer names, else UTF-8; bad bytes replaced.
// The answer's JSON value, or the reader's error when the body is not a JSON document.
std::pair<ordered_json, std::exception_ptr> read_json_answer(const QByteArray& body) {
  try {
    return {util::parse_json_document(std::string_view(body.constData(), static_cast<std::size_t>(body.size()))), nullptr};
  } catch (const util::JsonReadError&) {
    return {ordered_json(), std::current_exception()};
  }
}

std::string body_text(const Answer& answer) {
  QByteArray charset;
  for (const QByteArray& part : answer.content_type.split(';')) {
    QByteArray item = part.trimmed();
    if (item.toLower().startsWith("charset=")) charset = item.mid(8).trimmed();
  }
  if (charset.startsWith('"') && charset.endsWith('"') && charset.size() >= 2) charset = charset.mid(1, charset.size() - 2);
  QStringDecoder decoder(charset.isEmpty() ? QByteArray("UTF-8") : charset);
  if (!decoder.isValid()) decoder = QStringDecoder(QStringDecoder::Utf8);
  QString text = decoder.decode(answer.body);
  return util::sanitize_utf8(text.toStdString());
}

std::string strip_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Content-Length as announced: 0 when absent or blank, an error when it is not a whole number.
std::int64_t announced_length(const QNetworkReply& reply) {
  std::string text = util::strip(reply.rawHeader("Content-Length").toStdString());
  if (text.empty()) return 0;
  std::int64_t value = 0;
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr != end) throw std::invalid_argument("Invalid Content-Length: " + text);
  return value;
}

void write_chunk(QFile& file, const QByteArray& chunk) {
  if (file.write(chunk) != chunk.size()) {
    throw std::runtime_error("Cannot write " + util::str(file.fileName()) + ": " + util::str(file.errorString()));
  }
}

// Streams the reply's body into `temp_path`; returns the SHA-256 of what was written.
async::Task<std::string> stream_to_file(QNetworkReply* raw_reply, std::filesystem::path temp_path, DownloadProgress progress_cb) {
  ReplyGuard guard(raw_reply);
  QNetworkReply* reply = guard.get();
  reply->setReadBufferSize(kChunkSize);
  bool closed = false;
  try {
    co_await async::readable(reply);
  } catch (const std::runtime_error&) {
    closed = true;
  }
  if (closed || !guard.get()) throw closed_client_error();

  // Status and headers are known now; the body is not read yet.
  std::optional<int> status = reply->isFinished() ? answered_status(*reply) : status_of(*reply);
  if (!status) throw_failure(*reply);
  if (*status < 200 || *status > 299) throw HttpStatusError(*status, util::str(reply->url().toString()));
  std::int64_t total = announced_length(*reply);

  std::filesystem::create_directories(temp_path.parent_path());
  QFile file(util::qpath(temp_path));
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    throw std::runtime_error("Cannot open " + util::path_text(temp_path) + ": " + util::str(file.errorString()));
  }
  QCryptographicHash digest(QCryptographicHash::Sha256);
  std::int64_t downloaded = 0;
  while (true) {
    while (reply->bytesAvailable() > 0) {
      QByteArray chunk = reply->read(kChunkSize);
      if (chunk.isEmpty()) break;
      write_chunk(file, chunk);
      digest.addData(chunk);
      downloaded += chunk.size();
      if (progress_cb) progress_cb(downloaded, total);
    }
    if (reply->isFinished() && reply->bytesAvailable() == 0) break;
    try {
      co_await async::readable(reply);
    } catch (const std::runtime_error&) {
      closed = true;
    }
    if (closed || !guard.get()) throw closed_client_error();
  }
  if (reply->error() != QNetworkReply::NoError && !complete_despite_error(*reply, downloaded)) throw_failure(*reply);
  if (!file.flush()) throw std::runtime_error("Cannot write " + util::path_text(temp_path) + ": " + util::str(file.errorString()));
  file.close();
  co_return digest.result().toHex().toStdString();
}

// Starts one request on `manager` with the settings every request of the program shares.
QNetworkReply* send_request(QNetworkAccessManager& manager, const ApiClientOptions& options, const std::string& method,
                            const std::string& url, const QByteArray* body, const RequestLimits& limits,
                            const RequestHeaders& headers = {}) {
  QUrl target(qstr(url), QUrl::StrictMode);
  QNetworkRequest request(target);
  request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, limits.qt_follows_redirects
                                                                    ? QNetworkRequest::NoLessSafeRedirectPolicy
                                                                    : QNetworkRequest::ManualRedirectPolicy);
  request.setMaximumRedirectsAllowed(kMaxRedirects);
  request.setTransferTimeout(static_cast<int>(options.transfer_timeout.count()));
  if (!options.extra_ca_certificates.isEmpty()) {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(options.extra_ca_certificates);
    request.setSslConfiguration(tls);
  }
  if (body) request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
  for (const auto& [name, value] : headers) request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));

  QNetworkReply* reply = body ? manager.sendCustomRequest(request, QByteArray::fromStdString(method), *body)
                              : manager.sendCustomRequest(request, QByteArray::fromStdString(method));

  // The transfer timeout guards data that stops flowing; this guards establishing the
  // connection (and its TLS handshake), counted from each connection attempt.
  auto* limit = new QTimer(reply);
  limit->setSingleShot(true);
  auto connect_time = options.connect_timeout;
  QObject::connect(reply, &QNetworkReply::socketStartedConnecting, limit, [limit, reply, connect_time] {
    bool tls = reply->url().scheme() == QLatin1String("https");
    limit->start(tls ? connect_time * 2 : connect_time);
  });
  QObject::connect(reply, &QNetworkReply::requestSent, limit, &QTimer::stop);
  QObject::connect(limit, &QTimer::timeout, reply, [reply] { abort_for(reply, kConnectTimedOut); });

  // Qt 6.4 gathers an answer's status line and headers in memory without any limit (it refuses
  // a header block over 256 KiB only once the whole block is in), and says nothing while they
  // stream in: a server that never ends them would fill memory for as long as it sends. The
  // headers of each answer, a redirect's included, must be complete within `header_timeout`
  // of its request being sent. A request sent again (to answer a proxy's challenge) starts the
  // time again; a request whose headers are in already (the two signals can cross) starts none.
  auto* headers_limit = new QTimer(reply);
  headers_limit->setSingleShot(true);
  auto awaiting_headers = std::make_shared<bool>(true);
  const std::chrono::milliseconds header_time = options.header_timeout;
  QObject::connect(reply, &QNetworkReply::requestSent, headers_limit, [headers_limit, awaiting_headers, header_time] {
    if (*awaiting_headers) headers_limit->start(header_time);
  });
  QObject::connect(reply, &QNetworkReply::metaDataChanged, headers_limit, [headers_limit, awaiting_headers] {
    *awaiting_headers = false;
    headers_limit->stop();
  });
  QObject::connect(reply, &QNetworkReply::redirected, headers_limit, [awaiting_headers] { *awaiting_headers = true; });
  QObject::connect(headers_limit, &QTimer::timeout, reply, [reply] { abort_for(reply, kHeadersTimedOut); });

  if (limits.deadline.count() > 0) {
    auto* deadline = new QTimer(reply);
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);  // a coarse one may end the request early
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] { abort_for(reply, kDeadlinePassed); });
    deadline->start(limits.deadline);
  }
  if (limits.max_body_bytes > 0) {
    // Checked on the announced length and on every piece that arrives (the body stays unread
    // until the answer is complete), so that no more than the limit is ever held.
    reply->setProperty(kBodyLimit, static_cast<qlonglong>(limits.max_body_bytes));
    auto check = [reply, most = static_cast<qint64>(limits.max_body_bytes)] {
      if (reply->isFinished()) return;
      bool known = false;
      const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
      if ((known && announced > most) || reply->bytesAvailable() > most) abort_for(reply, kTooLarge);
    };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, check);
    QObject::connect(reply, &QNetworkReply::readyRead, reply, check);
  }
  return reply;
}

bool is_redirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// The address a redirect from `from` to `location` leads to, by the rules Qt keeps for the
// redirects it follows: http or https only, and never from https down to http.
std::string redirect_target(const std::string& from, const QByteArray& location) {
  const QUrl origin(qstr(from));
  const QUrl target = origin.resolved(QUrl::fromEncoded(location));
  if (location.isEmpty() || !target.isValid()) throw TransportError(QNetworkReply::ProtocolUnknownError, "Invalid redirect address");
  const QString scheme = target.scheme();
  if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
    throw TransportError(QNetworkReply::ProtocolUnknownError, "Unsupported redirect protocol");
  }
  if (origin.scheme() == QLatin1String("https") && scheme == QLatin1String("http")) {
    throw TransportError(QNetworkReply::InsecureRedirectError, "Insecure redirect");
  }
  return util::str(target.toString(QUrl::FullyEncoded));
}

// Qt 6.4 now and then loses count of a body that it sends again after a 307 or 308 redirect
// and fails the request with an unknown error and no reason. A request with a body follows
// its redirects here instead, each a request of its own, by the rules of the redirects that Qt
// follows: at most kMaxRedirects, 301 to 303 go on as a GET without body, 307 and 308 repeat
// method and body. The request's deadline covers them all.
// `start` sends one of them, with the time left.
using StartStep = std::function<QNetworkReply*(const std::string& method, const std::string& url, const QByteArray* body,
                                               std::chrono::milliseconds time_left)>;

async::Task<Answer> exchange_with_body(StartStep start, std::chrono::milliseconds time_limit, std::string method,
                                       std::string url, QByteArray payload) {
  const auto deadline = std::chrono::steady_clock::now() + time_limit;
  std::optional<QByteArray> body = std::move(payload);
  for (int redirects = 0;; ++redirects) {
    const std::chrono::milliseconds left = util::time_left(deadline);
    if (left.count() <= 0) throw TransportError(QNetworkReply::TimeoutError, "Timed out waiting for the whole answer");
    QNetworkReply* reply = start(method, url, body ? &*body : nullptr, left);
    Answer answer = co_await await_answer(reply);
    if (!is_redirect(answer.status)) co_return answer;
    if (redirects == kMaxRedirects) throw TransportError(QNetworkReply::TooManyRedirectsError, "Too many redirects");
    url = redirect_target(url, answer.location);
    if (answer.status != 307 && answer.status != 308) {
      method = "GET";
      body.reset();
    }
  }
}

// "32 MiB" for a whole number of MiB, else the bytes.
std::string size_text(std::int64_t bytes) {
  constexpr std::int64_t mebibyte = 1024 * 1024;
  if (bytes > 0 && bytes % mebibyte == 0) return std::to_string(bytes / mebibyte) + " MiB";
  return std::to_string(bytes) + " bytes";
}

}  // namespace

AnswerTooLargeError::AnswerTooLargeError(std::int64_t limit)
    : std::runtime_error("Response too large: more than " + size_text(limit)), limit(limit) {}

HttpStatusError::HttpStatusError(int status_code, const std::string& url)
    : std::runtime_error("HTTP status " + std::to_string(status_code) + " for " + outside_text(url)), status_code(status_code) {}

ApiClient::ApiClient(ApiClientOptions options) : options_(std::move(options)) {}

ApiClient::~ApiClient() = default;

QNetworkAccessManager& ApiClient::_ensure_client() {
  if (!_client) {
    auto manager = std::make_unique<QNetworkAccessManager>();
    if (_proxy_url) {
      QUrl proxy(qstr(*_proxy_url));
      manager->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, proxy.host(), static_cast<quint16>(proxy.port(80)),
                                      proxy.userName(), proxy.password()));
    } else {
      manager->setProxyFactory(new SystemProxyFactory);  // the manager owns it
    }
    _client = std::move(manager);
  }
  return *_client;
}

void ApiClient::aclose() {
  // Deleting the manager deletes its replies; their awaiting calls end with a transport failure.
  _client.reset();
}

void ApiClient::switch_proxy(std::optional<std::string> proxy_url) {
  if (_proxy_url == proxy_url) return;
  aclose();
  _proxy_url = std::move(proxy_url);
}

ApiClient::ProxyScope::ProxyScope(ApiClient& client, std::string proxy_url) : client_(client) {
  if (client_._proxy_scopes.empty()) client_._proxy_outside_scopes = client_._proxy_url;
  entry_ = client_._proxy_scopes.insert(client_._proxy_scopes.end(), std::move(proxy_url));
  client_.switch_proxy(*entry_);
}

ApiClient::ProxyScope::~ProxyScope() {
  std::list<std::string>& open = client_._proxy_scopes;
  open.erase(entry_);
  client_.switch_proxy(open.empty() ? client_._proxy_outside_scopes : std::optional<std::string>(open.back()));
}

QNetworkReply* ApiClient::start_request(const std::string& method, const std::string& url, const QByteArray* body,
                                        std::chrono::milliseconds deadline, std::int64_t max_body_bytes,
                                        bool qt_follows_redirects) {
  return send_request(_ensure_client(), options_, method, url, body,
                      RequestLimits{deadline, max_body_bytes, qt_follows_redirects});
}

async::Task<ordered_json> ApiClient::_request_json(std::string method, std::string base_url, std::string path,
                                                   std::optional<ordered_json> payload) {
  std::string url = strip_trailing_slashes(std::move(base_url)) + path;
  // A service that echoes what it was sent must not bring the client id into a message.
  std::vector<std::string> secrets;
  if (payload) {
    auto client_id = payload->find("client_id");
    if (client_id != payload->end() && client_id->is_string()) secrets.push_back(client_id->get<std::string>());
  }
  StartStep start_step = [this](const std::string& method, const std::string& url, const QByteArray* body,
                                std::chrono::milliseconds time_left) {
    return start_request(method, url, body, time_left, options_.max_answer_bytes, false);
  };
  async::Task<Answer> exchange =
      payload ? exchange_with_body(std::move(start_step), options_.request_deadline, method, url,
                                   QByteArray::fromStdString(dump_json(*payload, JsonStyle::Compact)))
              : await_answer(start_request(method, url, nullptr, options_.request_deadline, options_.max_answer_bytes));

  Answer answer;
  try {
    answer = co_await std::move(exchange);
  } catch (const TransportError& failure) {
    std::throw_with_nested(ApiError(std::nullopt, std::string("Network error: ") + failure.what()));
  } catch (const AnswerTooLargeError& failure) {
    std::throw_with_nested(ApiError(std::nullopt, failure.what()));
  }

  // Answers are outside input: read with the nesting limit of every outside document, on a
  // worker thread, since an answer (the node list) can be megabytes of text.
  auto read = [body = answer.body] { return read_json_answer(body); };
  auto [value, unreadable] = co_await async::to_thread(std::move(read));
  if (answer.status >= 400) {
    throw normalize_api_error(answer.status, unreadable ? ordered_json(body_text(answer)) : std::move(value), secrets);
  }
  if (unreadable) {
    try {
      std::rethrow_exception(unreadable);
    } catch (const util::JsonReadError&) {
      std::throw_with_nested(ApiError(answer.status, "Invalid JSON response", body_text(answer)));
    }
  }
  if (!value.is_object()) throw ApiError(answer.status, "Unexpected response type", std::move(value));
  co_return value;
}

async::Task<ordered_json> ApiClient::get_servers(std::string base_url) {
  co_return co_await _request_json("GET", std::move(base_url), "/api/servers");
}

async::Task<ordered_json> ApiClient::request_nodes(std::string base_url, ordered_json payload) {
  co_return co_await _request_json("POST", std::move(base_url), "/api/nodes/request", std::move(payload));
}

async::Task<ordered_json> ApiClient::get_ads(std::string base_url) {
  co_return co_await _request_json("GET", std::move(base_url), "/api/ads");
}

async::Task<ordered_json> ApiClient::get_version(std::string base_url) {
  co_return co_await _request_json("GET", std::move(base_url), "/api/version");
}

async::Task<ordered_json> ApiClient::upload_ad_click(std::string base_url, ordered_json payload) {
  co_return co_await _request_json("POST", std::move(base_url), "/api/ads/click", std::move(payload));
}

async::Task<ordered_json> ApiClient::get_cloudflare_usage(std::string base_url, std::string account_id) {
  // The account id is service data: escaped as one path segment so that it cannot change the
  // request's path or add a query.
  std::string segment = QUrl::toPercentEncoding(qstr(account_id)).toStdString();
  co_return co_await _request_json("GET", std::move(base_url), "/api/cloudflare-usage/" + segment);
}

async::Task<std::string> ApiClient::download_bytes(std::string url) {
  Answer answer = co_await await_answer(start_request("GET", url, nullptr));
  if (answer.status < 200 || answer.status > 299) throw HttpStatusError(answer.status, url);
  co_return answer.body.toStdString();
}

async::Task<std::string> ApiClient::download_file(std::string url, std::filesystem::path target_path, DownloadProgress progress_cb) {
  std::filesystem::path temp_path = target_path;
  temp_path += ".part";
  std::exception_ptr failure;
  std::string digest;
  try {
    digest = co_await stream_to_file(start_request("GET", url, nullptr), temp_path, std::move(progress_cb));
    std::filesystem::rename(temp_path, target_path);
  } catch (const std::exception&) {
    // Cancellation is not caught: the part already written stays for the next attempt.
    failure = std::current_exception();
  }
  if (failure) {
    std::filesystem::remove(temp_path);  // a failure to delete is what the caller gets
    std::rethrow_exception(failure);
  }
  co_return digest;
}

std::string blocking_get(const std::string& url, const RequestHeaders& headers, const ApiClientOptions& options,
                         std::int64_t max_body_bytes) {
  // Everything here lives on the calling thread and dies before it returns.
  QNetworkAccessManager manager;
  manager.setProxyFactory(new SystemProxyFactory);  // the manager owns it
  const RequestLimits limits{options.request_deadline, max_body_bytes};
  std::unique_ptr<QNetworkReply> reply(send_request(manager, options, "GET", url, nullptr, limits, headers));
  if (!reply->isFinished()) {
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
  }
  Answer answer = answer_of(*reply);
  if (answer.status < 200 || answer.status > 299) throw HttpStatusError(answer.status, url);
  return answer.body.toStdString();
}

}  // namespace quorvane
