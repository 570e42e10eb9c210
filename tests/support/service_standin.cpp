#include "support/service_standin.h"

#include "quorvane/constants.h"

#include "support/payload_sealing.h"
#include "quorvane/util/json_writer.h"

#include <QCryptographicHash>
#include <QUrl>

namespace quorvane::testing {

using nlohmann::ordered_json;

namespace {

HttpResponse json_answer(const ordered_json& value, int status = 200) {
  return HttpResponse::json(dump_json(value, JsonStyle::Compact), status);
}

std::vector<ordered_json> bodies(const std::vector<HttpRequest>& requests) {
  std::vector<ordered_json> out;
  // Parsing without exceptions turns a malformed body into a discarded value, so the results keep
  // the number and order of the requests.
  for (const auto& request : requests) out.push_back(ordered_json::parse(request.body.begin(), request.body.end(), nullptr, false));
  return out;
}

}  // namespace

ServiceStandin::ServiceStandin(HttpTestServer::Scheme scheme, quint16 port)
    : server_([this](const HttpRequest& request) { return handle(request); }, scheme, port) {
  servers = {{"current_server", base_url()}, {"spare_server", base_url()}, {"last_updated", "2024-05-01T08:00:00+08:00"}};
  version = {{"version", "1.2"},   {"download_url", ""}, {"changelog", ""}, {"release_date", "2024-05-01"},
             {"file_size", 0},     {"checksum", ""},     {"required", false}};
}

void ServiceStandin::offer_update(const std::string& offered_version, QByteArray installer, const std::string& installer_path) {
  // The checksum and the size are taken while the bytes are still here; the last line moves them
  // into the file answer. The whole version object is replaced, so earlier edits to its fields are
  // lost.
  std::string checksum = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex().toStdString();
  version = {{"version", offered_version},
             {"download_url", base_url() + installer_path},
             {"changelog", "Faster start-up"},
             {"release_date", "2024-06-01"},
             {"file_size", installer.size()},
             {"checksum", checksum},
             {"required", false}};
  files[installer_path] = file_response(std::move(installer));
}

void ServiceStandin::serve_rule_sets(QByteArray geosite, QByteArray geoip) {
  files[kGeositePath] = file_response(std::move(geosite));
  files[kGeoipPath] = file_response(std::move(geoip));
}

void ServiceStandin::fail_next(const std::string& path, int count, HttpResponse response) {
  // Calls add up in order: two answers of 503 followed by one of 500 give 503, 503, 500, and then
  // the normal answer returns. A count of zero queues nothing.
  for (int i = 0; i < count; ++i) faults_[path].push_back(response);
}

void ServiceStandin::route(const std::string& path, HttpTestServer::Handler handler) {
  if (handler) {
    routes_[path] = std::move(handler);
  } else {
    routes_.erase(path);
  }
}

// Matches the exact path and any method, and returns copies in the order the server lists them.
std::vector<HttpRequest> ServiceStandin::requests_to(const std::string& path) const {
  std::vector<HttpRequest> out;
  for (const auto& request : server_.requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

std::vector<ordered_json> ServiceStandin::node_requests() const { return bodies(requests_to("/api/nodes/request")); }

std::vector<ordered_json> ServiceStandin::ad_clicks() const { return bodies(requests_to("/api/ads/click")); }

HttpResponse ServiceStandin::handle(const HttpRequest& request) {
  // Faults come first, so they also override a custom route or a file, whatever the method. The
  // response is copied before pop_front() destroys the queued one. An emptied queue stays in the
  // map, hence the check for empty.
  if (auto it = faults_.find(request.path); it != faults_.end() && !it->second.empty()) {
    HttpResponse response = it->second.front();
    it->second.pop_front();
    return response;
  }
  if (auto it = routes_.find(request.path); it != routes_.end()) return it->second(request);
  // Files answer GET alone; another method on the same path falls through to the endpoints and,
  // without a match there, to the 404.
  if (auto it = files.find(request.path); it != files.end() && request.method == "GET") return it->second;

  const std::string& path = request.path;
  if (request.method == "GET" && path == "/api/servers") return json_answer(servers);
  if (request.method == "POST" && path == "/api/nodes/request") return answer_nodes(request);
  if (request.method == "GET" && path == "/api/ads") return json_answer(ads);
  if (request.method == "POST" && path == "/api/ads/click") return json_answer({{"ok", true}});
  if (request.method == "GET" && path == "/api/version") return json_answer(version);
  const std::string usage_prefix = "/api/cloudflare-usage/";
  // The rest of the path is the account id: "/api/cloudflare-usage/demo-account" passes on
  // "demo-account".
  if (request.method == "GET" && path.rfind(usage_prefix, 0) == 0) return answer_usage(path.substr(usage_prefix.size()));
  return json_answer({{"detail", "Not Found"}}, 404);
}

HttpResponse ServiceStandin::answer_nodes(const HttpRequest& request) {
  ordered_json body = ordered_json::parse(request.body.begin(), request.body.end(), nullptr, false);
  // A body that is not valid JSON parses to a discarded value, which is no object, so it gets the
  // same 400 as a missing or non-string key.
  if (!body.is_object() || !body.contains("client_public_key") || !body["client_public_key"].is_string()) {
    return json_answer({{"detail", "client_public_key is required"}}, 400);
  }
  std::string key = body["client_public_key"].get<std::string>();
  ordered_json answer;
  try {
    answer["encrypted_nodes"] = encrypt_chunked_base64(key, dump_json(nodes, JsonStyle::Compact), piece_size);
    // The account data is sealed separately from the nodes, and its key is left out entirely when
    // the value is null.
    if (!account_info.is_null()) {
      answer["encrypted_account_info"] = encrypt_chunked_base64(key, dump_json(account_info, JsonStyle::Compact), piece_size);
    }
  } catch (const std::exception&) {
    return json_answer({{"detail", "Invalid public key"}}, 400);
  }
  // Runs after encryption, on the finished answer. It gets the client's key so that a test can
  // seal replacement data the client is able to decrypt.
  if (tamper_node_answer) tamper_node_answer(answer, key);
  return json_answer(answer);
}

HttpResponse ServiceStandin::answer_usage(const std::string& escaped_account_id) {
  // Ids are stored unescaped, so "a%2Fb" in the path looks up "a/b".
  std::string account_id = QUrl::fromPercentEncoding(QByteArray::fromStdString(escaped_account_id)).toStdString();
  auto it = usage_by_account.find(account_id);
  if (it == usage_by_account.end()) return json_answer({{"detail", "Account not found"}}, 404);
  return json_answer({{"usage", it->second}});
}

HttpResponse file_response(QByteArray body) {
  HttpResponse response;
  response.headers = {{"Content-Type", "application/octet-stream"}};
  response.body = std::move(body);
  return response;
}

QByteArray sample_rule_set(const std::string& rules) {
  // qCompress puts the length before the zlib stream.
  return QByteArray("SRS\x01", 4) + qCompress(QByteArray::fromStdString(rules)).mid(4);
}

// Replaces the nodes, account data, version and ads. It adds no files, so the image and installer
// paths it names answer 404 until the caller supplies them through files or route().
void fill_demo_data(ServiceStandin& standin, const std::vector<int>& node_ports) {
  struct DemoNode {
    const char* code;
    const char* country;
    const char* name;
  };
  const DemoNode demo_nodes[] = {
      {"JP", "Japan", "Tokyo 01"},
      {"SG", "Singapore", "Singapore 01"},
      {"US", "United States", "Los Angeles 01"},
      {"DE", "Germany", "Frankfurt 01"},
  };
  ordered_json nodes = ordered_json::array();
  int index = 1;
  for (const auto& node : demo_nodes) {
    // Ports are matched by position, and nodes beyond the list get a fixed one: with a single port
    // 5000, node 1 uses 5000 and node 2 uses 20442 + 2 = 20444.
    int port = static_cast<std::size_t>(index - 1) < node_ports.size() ? node_ports[index - 1] : 20442 + index;
    // The index supplies the twelfth digit of the UUID's last group, so it has to stay a single
    // digit.
    std::string config = "vless://6f1f3c52-8d3e-4b8a-9a57-1c2d3e4f5a6" + std::to_string(index) + "@127.0.0.1:" +
                         std::to_string(port) +
                         "?encryption=none&security=tls&sni=demo.quorvane.invalid&type=ws&host=demo.quorvane.invalid"
                         "&path=%2Fdemo#" + node.name;
    nodes.push_back({{"index", index},
                     {"config", config},
                     {"country_code", node.code},
                     {"country_name", node.country},
                     {"server_ip", "127.0.0.1"},
                     {"name", node.name}});
    ++index;
  }
  standin.nodes = nodes;
  // These indices must match the index values given to the four nodes above.
  standin.account_info = {{"account_id", "demo-account"}, {"raw_node_index", 0}, {"node_indices", {1, 2, 3, 4}}};
  standin.usage_by_account["demo-account"] = 1200;
  // The running version: the update check finds nothing newer.
  standin.version = {{"version", std::string(APP_VERSION)},
                     {"download_url", standin.base_url() + "/demo/Quorvane-setup.exe"},
                     {"checksum", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
                     {"changelog", "Demo build"},
                     {"release_date", "2026-01-01"},
                     {"file_size", 0},
                     {"required", false}};
  std::string base = standin.base_url();
  standin.ads = {{"items",
                  {{{"id", "demo-ad-1"},
                    {"image_url", base + "/demo/ad-1.png"},
                    {"target_url", "https://example.com/"},
                    {"title", "Welcome to the Quorvane demo"},
                    {"enabled", true},
                    {"sort_order", 1},
                    {"display_seconds", 6},
                    {"click_count", 0},
                    {"last_clicked_at", nullptr}},
                   {{"id", "demo-ad-2"},
                    {"image_url", base + "/demo/ad-2.png"},
                    {"target_url", "https://example.org/"},
                    {"title", "Every node here is a local demo"},
                    {"enabled", true},
                    {"sort_order", 2},
                    {"display_seconds", 6},
                    {"click_count", 0},
                    {"last_clicked_at", nullptr}}}}};
}

ordered_json generated_nodes(int count) {
  ordered_json nodes = ordered_json::array();
  for (int i = 1; i <= count; ++i) {
    std::string number = std::to_string(i);
    // Adding i to a twelve-digit number keeps the UUID's last group at full length: i = 7 gives
    // 100000000007. Host, name and UUID differ for each node, while the address repeats after 250
    // nodes, since 1 and 251 both give 203.0.113.1. Odd indices are Japan, even ones Singapore. A
    // count of zero gives an empty array.
    std::string uuid = "6f1f3c52-8d3e-4b8a-9a57-" + std::to_string(100000000000 + i);
    nodes.push_back({{"index", i},
                     {"config", "vless://" + uuid + "@node" + number + ".example.net:443?encryption=none&security=tls"
                                "&sni=cdn.example.net&type=ws&host=cdn.example.net&path=%2Fws%3Fed%3D2048#Node%20" + number},
                     {"country_code", i % 2 ? "jp" : "sg"},
                     {"country_name", i % 2 ? "Japan" : "Singapore"},
                     {"server_ip", "203.0.113." + std::to_string(i % 250)},
                     {"name", "Node " + number}});
  }
  return nodes;
}

}  // namespace quorvane::testing
