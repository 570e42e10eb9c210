#pragma once

// The program's one client of the service's HTTP JSON API and of its downloads.
// One QNetworkAccessManager serves every request; it is made at the first request and closed
// whenever the proxy changes. Retries are the callers' business; nothing here writes a log.

#include "quorvane/async/task.h"
#include "quorvane/errors.h"

#include <QList>
#include <QNetworkReply>
#include <QSslCertificate>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

class QNetworkAccessManager;

namespace quorvane {

// A request that got no answer: refused, unreachable, timed out, a TLS or proxy failure, too
// many redirects, an unusable address. Its text may quote the service (an address, a reason
// phrase): it is kept as outside text.
class TransportError : public std::runtime_error {
 public:
  TransportError(QNetworkReply::NetworkError code, const std::string& text)
      : std::runtime_error(outside_text(text)), code(code) {}
  QNetworkReply::NetworkError code;
};

// An answer larger than the request accepts; it was ended as soon as it grew past the limit.
class AnswerTooLargeError : public std::runtime_error {
 public:
  explicit AnswerTooLargeError(std::int64_t limit);
  std::int64_t limit;
};

// A download whose final answer had a status outside 200..299.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(int status_code, const std::string& url);
  int status_code;
};

struct ApiClientOptions {
  // Certificate authorities trusted beside the system's store (tests trust their own CA).
  QList<QSslCertificate> extra_ca_certificates;
  // Time to establish a connection; a TLS handshake has the same time again.
  std::chrono::milliseconds connect_timeout{10000};
  // Longest wait for the next data while sending or receiving.
  std::chrono::milliseconds transfer_timeout{20000};
  // Longest time from sending a request to the end of its answer's headers: Qt holds headers
  // in memory however long they grow, so only time bounds them.
  std::chrono::milliseconds header_timeout{5000};
  // Longest time a JSON call (and an ad picture's fetch) may take as a whole: an answer that
  // trickles in never trips the wait for data, and would hold its caller for ever. The
  // installer and rule-set downloads have no such limit: their progress keeps them going.
  std::chrono::milliseconds request_deadline{120000};
  // Largest answer a JSON call accepts, far above anything the service sends.
  std::int64_t max_answer_bytes = 32 * 1024 * 1024;
};

// Header name and value pairs a request sends besides its own.
using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// Called after each chunk written: (bytes written so far, announced length or 0).
using DownloadProgress = std::function<void(std::int64_t downloaded, std::int64_t total)>;

class ApiClient {
 public:
  explicit ApiClient(ApiClientOptions options = {});
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // The HTTP client, made on first use with the proxy in force at that moment.
  QNetworkAccessManager& _ensure_client();
  // Closes the HTTP client; requests in flight on it end with a transport failure. The next
  // request makes a new one.
  void aclose();
  bool has_client() const { return static_cast<bool>(_client); }
  const std::optional<std::string>& proxy_url() const { return _proxy_url; }
  const ApiClientOptions& options() const { return options_; }

  // Runs `operation` with every request of this client going through the HTTP proxy
  // `proxy_url`. The previous proxy is back in force on every way out, cancellation included.
  // Scopes of different tasks may end in any order: then the latest scope still open stays in
  // force, and after the last one the setting from before them all.
  template <typename T>
  async::Task<T> temporary_proxy(std::string proxy_url, async::Task<T> operation) {
    ProxyScope scope(*this, std::move(proxy_url));
    co_return co_await std::move(operation);
  }

  async::Task<nlohmann::ordered_json> get_servers(std::string base_url);
  async::Task<nlohmann::ordered_json> request_nodes(std::string base_url, nlohmann::ordered_json payload);
  async::Task<nlohmann::ordered_json> get_ads(std::string base_url);
  async::Task<nlohmann::ordered_json> get_version(std::string base_url);
  async::Task<nlohmann::ordered_json> upload_ad_click(std::string base_url, nlohmann::ordered_json payload);
  async::Task<nlohmann::ordered_json> get_cloudflare_usage(std::string base_url, std::string account_id);

  // The whole body of `url`; throws TransportError or HttpStatusError.
  async::Task<std::string> download_bytes(std::string url);
  // Streams `url` into "<target>.part", renames it onto `target_path` and returns the SHA-256
  // hex digest of the bytes written. On failure the ".part" file is removed and the target is
  // untouched; on cancellation the ".part" file stays.
  async::Task<std::string> download_file(std::string url, std::filesystem::path target_path, DownloadProgress progress_cb = {});

  // One JSON call: `base_url` without its trailing "/" characters, then `path`. Throws ApiError,
  // also for an answer over `max_answer_bytes` or one not complete within `request_deadline`.
  async::Task<nlohmann::ordered_json> _request_json(std::string method, std::string base_url, std::string path,
                                                    std::optional<nlohmann::ordered_json> payload = std::nullopt);

 private:
  class ProxyScope {
   public:
    ProxyScope(ApiClient& client, std::string proxy_url);
    ~ProxyScope();
    ProxyScope(const ProxyScope&) = delete;
    ProxyScope& operator=(const ProxyScope&) = delete;

   private:
    ApiClient& client_;
    std::list<std::string>::iterator entry_;
  };

  void switch_proxy(std::optional<std::string> proxy_url);
  // `deadline` and `max_body_bytes` limit the request as a whole; zero for no limit. Without
  // `qt_follows_redirects` a redirect is the answer.
  QNetworkReply* start_request(const std::string& method, const std::string& url, const QByteArray* body,
                               std::chrono::milliseconds deadline = {}, std::int64_t max_body_bytes = 0,
                               bool qt_follows_redirects = true);

  ApiClientOptions options_;
  std::unique_ptr<QNetworkAccessManager> _client;
  std::optional<std::string> _proxy_url;
  // The proxies of the scopes open now, in the order they were entered.
  std::list<std::string> _proxy_scopes;
  // The setting in force before the first of them.
  std::optional<std::string> _proxy_outside_scopes;
};

// One GET on a client of its own that blocks the calling thread until the whole answer is in:
// for worker threads. The system's proxy, TLS verification, redirects (never from https to
// http) and the time limits of `options`, its request deadline included. Returns the body of a
// 2xx answer of at most `max_body_bytes`; throws TransportError, AnswerTooLargeError, or
// HttpStatusError for any other final status.
std::string blocking_get(const std::string& url, const RequestHeaders& headers, const ApiClientOptions& options,
                         std::int64_t max_body_bytes);

}  // namespace quorvane
