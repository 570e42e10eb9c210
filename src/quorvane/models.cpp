#include "quorvane/models.h"

#include "quorvane/util/py_convert.h"

namespace quorvane {

using Json = nlohmann::ordered_json;

namespace {

template <typename T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

template <typename T>
Json array_of(const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

Json object_of(const TextMap<std::string>& mapping) {
  Json out = Json::object();
  for (const auto& [key, value] : mapping) out[key] = value;
  return out;
}

// A list member of the vault document: missing gives an empty list; anything but an array
// fails the whole document.
std::vector<Json> vault_list(const Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end()) return {};
  if (!found->is_array()) throw util::ConversionError(std::string("vault member \"") + key + "\" is not an array");
  return {found->begin(), found->end()};
}

Json vault_object(const Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end()) return Json::object();
  if (!found->is_object()) throw util::ConversionError(std::string("vault member \"") + key + "\" is not an object");
  return *found;
}

}  // namespace

Json AccountInfo::to_dict() const {
  Json out = Json::object();
  out["account_id"] = account_id;
  out["raw_node_index"] = raw_node_index;
  out["node_indices"] = array_of(node_indices);
  return out;
}

Json AdItem::to_dict() const {
  Json out = Json::object();
  out["id"] = id;
  out["image_url"] = image_url;
  out["target_url"] = target_url;
  out["title"] = title;
  out["enabled"] = enabled;
  out["sort_order"] = sort_order;
  out["display_seconds"] = optional_value(display_seconds);
  out["click_count"] = optional_value(click_count);
  out["last_clicked_at"] = last_clicked_at;
  out["cache_file"] = optional_value(cache_file);
  return out;
}

Json NodeRecord::to_dict() const {
  Json out = Json::object();
  out["index"] = index;
  out["uuid"] = uuid;
  out["address"] = address;
  out["port"] = port;
  out["host"] = host;
  out["path"] = path;
  out["country_code"] = country_code;
  out["country_name"] = country_name;
  out["server_ip"] = server_ip;
  out["fingerprint"] = fingerprint;
  out["raw_config"] = raw_config;
  out["display_name"] = display_name;
  out["latency_ms"] = optional_value(latency_ms);
  return out;
}

Json LocalPreferredResult::to_dict() const {
  Json out = Json::object();
  Json entry_list = Json::array();
  for (const auto& entry : entries) entry_list.push_back(object_of(entry));
  out["entries"] = std::move(entry_list);
  Json countries = Json::object();
  for (const auto& [country, addresses] : by_country) countries[country] = array_of(addresses);
  out["by_country"] = std::move(countries);
  Json meta = Json::object();
  for (const auto& [address, fields] : address_meta) meta[address] = object_of(fields);
  out["address_meta"] = std::move(meta);
  out["last_updated"] = last_updated;
  return out;
}

Json SyncStatus::to_dict() const {
  Json out = Json::object();
  out["last_successful_sync_at"] = last_successful_sync_at;
  out["last_successful_sync_date"] = last_successful_sync_date;
  out["last_known_current_server"] = last_known_current_server;
  out["last_known_spare_server"] = last_known_spare_server;
  return out;
}

NodeVault NodeVault::from_dict(const Json& payload) {
  if (!payload.is_object()) throw util::ConversionError("the vault document is not an object");
  NodeVault vault;
  vault.client_id = util::text_member(payload, "client_id");
  if (const auto found = payload.find("generated_at"); found != payload.end()) vault.generated_at = *found;
  vault.nodes = vault_list(payload, "nodes");
  vault.account_info = vault_object(payload, "account_info");
  vault.ads = vault_list(payload, "ads");
  vault.server_snapshot = vault_object(payload, "server_snapshot");
  return vault;
}

Json NodeVault::to_dict() const {
  Json out = Json::object();
  out["client_id"] = client_id;
  out["generated_at"] = generated_at;
  out["nodes"] = array_of(nodes);
  out["account_info"] = account_info;
  out["ads"] = array_of(ads);
  out["server_snapshot"] = server_snapshot;
  return out;
}

}  // namespace quorvane
