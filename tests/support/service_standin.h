#pragma once

// A stand-in of the proxy service: the six endpoints of its API on a loopback HTTP or HTTPS
// server, the node list and account data encrypted to the key the client posts, files to
// download, and scriptable faults.

#include "support/http_test_server.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorvane::testing {

class ServiceStandin {
 public:
  explicit ServiceStandin(HttpTestServer::Scheme scheme = HttpTestServer::Scheme::Http, quint16 port = 0);

  std::string base_url() const { return server_.base_url(); }
  HttpTestServer& server() { return server_; }

  // What the service serves. The server pair names this stand-in until a test changes it.
  nlohmann::ordered_json servers;
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  nlohmann::ordered_json account_info;  // null: the answer carries no account data
  nlohmann::ordered_json ads = {{"items", nlohmann::ordered_json::array()}};
  nlohmann::ordered_json version;
  std::map<std::string, nlohmann::ordered_json> usage_by_account;  // the "usage" value per account id
  std::map<std::string, HttpResponse> files;                       // downloads by path
  std::size_t piece_size = 190;                                    // plaintext bytes per RSA block
  // Changes the node answer before it goes out (a missing key, a cut block ...); given the
  // public key the client posted.
  std::function<void(nlohmann::ordered_json& answer, const std::string& public_key_pem)> tamper_node_answer;

  // Offers `version` at /api/version with `installer` served at `installer_path`; the offer
  // carries the installer's SHA-256 and size. Tests change `version` afterwards for faults.
  void offer_update(const std::string& offered_version, QByteArray installer,
                    const std::string& installer_path = "/downloads/Quorvane-Setup.exe");
  // Serves the two rule sets at the paths of the public rule-set host.
  void serve_rule_sets(QByteArray geosite, QByteArray geoip);
  std::string geosite_url() const { return base_url() + kGeositePath; }
  std::string geoip_url() const { return base_url() + kGeoipPath; }
  static constexpr const char* kGeositePath = "/SagerNet/sing-geosite/rule-set/geosite-cn.srs";
  static constexpr const char* kGeoipPath = "/SagerNet/sing-geoip/rule-set/geoip-cn.srs";

  // The next `count` requests to `path` get `response` instead of the endpoint's answer.
  void fail_next(const std::string& path, int count, HttpResponse response);
  // Every request to `path` goes to `handler` instead of the endpoints; a null handler gives
  // the path back to them.
  void route(const std::string& path, HttpTestServer::Handler handler);

  std::vector<HttpRequest> requests() const { return server_.requests(); }
  std::vector<HttpRequest> requests_to(const std::string& path) const;
  std::vector<std::string> paths() const { return server_.paths(); }
  // The bodies of the node requests received, parsed.
  std::vector<nlohmann::ordered_json> node_requests() const;
  std::vector<nlohmann::ordered_json> ad_clicks() const;
  void stop() { server_.stop(); }

 private:
  HttpResponse handle(const HttpRequest& request);
  HttpResponse answer_nodes(const HttpRequest& request);
  HttpResponse answer_usage(const std::string& escaped_account_id);

  HttpTestServer server_;
  std::map<std::string, std::deque<HttpResponse>> faults_;
  std::map<std::string, HttpTestServer::Handler> routes_;
};

// A file answer as a download host sends it.
HttpResponse file_response(QByteArray body);

// A small sing-box binary rule set: "SRS", version 1, and a zlib stream with `rules` in it.
QByteArray sample_rule_set(const std::string& rules);

// A few nodes, an account and two ads that the demo shows.
// The demo's four nodes point at `node_ports` on 127.0.0.1 (listeners the demo keeps open, so
// that their latency can be measured); the version answer offers the running version.
void fill_demo_data(ServiceStandin& standin, const std::vector<int>& node_ports = {});

// A node list of `count` distinct nodes with links of the usual length.
nlohmann::ordered_json generated_nodes(int count);

}  // namespace quorvane::testing
