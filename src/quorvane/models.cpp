/*
 * Turns the program's records into ordered JSON objects and builds the vault and the application
 * state back from such objects. The two readers differ in strictness: the vault reader checks that
 * its lists and objects have the right kind and keeps their contents as received, while the state
 * reader converts values field by field through the util helpers. The nested sync and
 * preferred-address records are read by local functions, so AppState::from_dict is their entry
 * point, whereas writing goes through each record's own to_dict. A conversion failure leaves as an
 * exception before the record is returned, so a caller never gets a half-filled one.
 */
#include "quorvane/models.h"

#include "quorvane/util/json_members.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/text.h"

namespace quorvane {

using Json = nlohmann::ordered_json;

namespace {

template <typename T>
Json optional_value(const std::optional<T>& value) {
  // An empty optional becomes an explicit null, so the key still appears in the written object.
  return value ? Json(*value) : Json(nullptr);
}

template <typename T>
Json array_of(const std::vector<T>& values) {
  // Starting from an array matters for an empty vector: a default Json would stay null, and
  // vault_list refuses null when the vault document is read again.
  Json out = Json::array();
  for (const auto& value : values) out.push_back(value);
  return out;
}

// A mapping's keys are distinct: each member is appended without a search.
template <typename T>
Json object_of(const TextMap<T>& mapping) {
  // Assigning through operator[] on an ordered_json object scans the existing members each time,
  // which grows quadratically for a large map such as the latency cache. Appending directly is
  // correct only while the source keys are unique, as a TextMap guarantees.
  Json out = Json::object();
  auto& members = util::members_of(out);
  members.reserve(mapping.size());
  for (const auto& [key, value] : mapping) members.emplace_back(key, value);
  return out;
}

// A list member of the vault document: missing gives an empty list; anything but an array
// fails the whole document.
std::vector<Json> vault_list(const Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end()) return {};
  // A member that is present but null also fails here; only a missing key gives the empty list.
  if (!found->is_array()) throw util::ConversionError(std::string("vault member \"") + key + "\" is not an array");
  return {found->begin(), found->end()};
}

// Follows the same rule as vault_list: a missing key gives an empty object, while a present null
// or any other kind throws. The caller receives its own copy.
Json vault_object(const Json& payload, const char* key) {
  const auto found = payload.find(key);
  if (found == payload.end()) return Json::object();
  if (!found->is_object()) throw util::ConversionError(std::string("vault member \"") + key + "\" is not an object");
  return *found;
}

// A null pointer means the key is absent, which is distinct from a pointer to a JSON null. The
// pointer refers into the given object, so it must not outlive that object or a change to its
// members.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A nested record of the state document: a value that counts as false stands for an empty
// object; any other value must be an object.
Json record_object(const Json& state, const char* key) {
  const Json* value = member(state, key);
  // The truth test comes before the kind check, so a null record is read as empty instead of
  // failing the document.
  if (value == nullptr || !util::py_truthy(*value)) return Json::object();
  if (!value->is_object()) throw util::ConversionError(std::string("state member \"") + key + "\" is not an object");
  return *value;
}

// Keys arrive as JSON values and are converted like the items. If two keys convert to the same
// text, the later value wins but stays in the first one's position.
TextMap<std::string> text_mapping(const Json& value) {
  TextMap<std::string> out;
  for (const auto& [key, item] : util::py_dict_items(value)) out[util::py_str(key)] = util::py_str(item);
  return out;
}

// Order and duplicates are kept; each element is converted to text on its own.
std::vector<std::string> text_sequence(const Json& value) {
  std::vector<std::string> out;
  for (const auto& element : util::py_list(value)) out.push_back(util::py_str(element));
  return out;
}

// The fallback applies only to an absent key. A present value decides by its truth, so a null
// under a setting that defaults to true does not bring the default back.
bool bool_member(const Json& state, const char* key, bool fallback) {
  const Json* value = member(state, key);
  return value ? util::py_truthy(*value) : fallback;
}

// A missing member and a stored null both come out as null; any other value is copied with its
// JSON kind intact.
Json unconverted_member(const Json& object, const char* key) {
  const Json* value = member(object, key);
  return value ? *value : Json(nullptr);
}

SyncStatus sync_status_from(const Json& state) {
  const Json status = record_object(state, "sync_status");
  return SyncStatus{
      .last_successful_sync_at = unconverted_member(status, "last_successful_sync_at"),
      .last_successful_sync_date = unconverted_member(status, "last_successful_sync_date"),
      .last_known_current_server = util::text_member(status, "last_known_current_server"),
      .last_known_spare_server = util::text_member(status, "last_known_spare_server"),
  };
}

// Documents of the older form kept only "address_meta"; its entries are rebuilt from it, in
// its order, skipping blank addresses.
std::vector<TextMap<std::string>> entries_from_meta(const std::vector<std::pair<Json, Json>>& meta) {
  std::vector<TextMap<std::string>> entries;
  // The position counts skipped blanks too: with a blank first key and a bad value under the
  // second, the message names entry 2.
  for (std::size_t position = 0; position < meta.size(); ++position) {
    const auto& [key, value] = meta[position];
    std::string address = util::py_str(key);
    if (util::is_blank(address)) continue;
    // A value that counts as false stands for no metadata, so the address still gets an entry,
    // with its country code and colo read from an empty object.
    const Json fields = util::py_truthy(value) ? value : Json::object();
    if (!fields.is_object()) {
      throw util::ConversionError("address metadata entry " + std::to_string(position + 1) + " is not an object");
    }
    TextMap<std::string> entry;
    entry["address"] = std::move(address);
    entry["country_code"] = util::text_member(fields, "country_code");
    entry["colo"] = util::text_member(fields, "colo");
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Reads the three collections independently, without checking that they agree with each other.
LocalPreferredResult local_preferred_result_from(const Json& state) {
  const Json source = record_object(state, "local_preferred_result");
  LocalPreferredResult result;
  if (const Json* entries = member(source, "entries")) {
    for (const auto& entry : util::py_list(*entries)) result.entries.push_back(text_mapping(entry));
  }
  if (const Json* countries = member(source, "by_country")) {
    for (const auto& [country, addresses] : util::py_dict_items(*countries)) {
      result.by_country[util::py_str(country)] = text_sequence(addresses);
    }
  }
  // The pairs are kept as a list because they are used twice. Keys that convert to the same text
  // merge in address_meta, yet each gives its own rebuilt entry.
  std::vector<std::pair<Json, Json>> meta;
  if (const Json* address_meta = member(source, "address_meta")) meta = util::py_dict_items(*address_meta);
  for (const auto& [address, fields] : meta) result.address_meta[util::py_str(address)] = text_mapping(fields);
  result.last_updated = unconverted_member(source, "last_updated");
  // Worked out on every reading, so that metadata the rebuild refuses fails the reading either way.
  auto rebuilt = entries_from_meta(meta);
  // An explicitly empty "entries" list is replaced as well as a missing one. Emptying the entries
  // but leaving non-blank addresses in address_meta therefore brings entries back at the next
  // reading.
  if (result.entries.empty()) result.entries = std::move(rebuilt);
  return result;
}

}  // namespace

Json AccountInfo::to_dict() const {
  Json out = Json::object();
  out["account_id"] = account_id;
  out["raw_node_index"] = raw_node_index;
  out["node_indices"] = array_of(node_indices);
  return out;
}

// Optional members are written as null when empty, while last_clicked_at already is a JSON value
// and goes out unchanged.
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
  // A failed measurement is written as -1 and a node never measured as null, so the two remain
  // distinguishable.
  out["latency_ms"] = optional_value(latency_ms);
  return out;
}

Json LocalPreferredResult::to_dict() const {
  Json out = Json::object();
  Json entry_list = Json::array();
  for (const auto& entry : entries) entry_list.push_back(object_of(entry));
  out["entries"] = std::move(entry_list);
  Json countries = Json::object();
  // The map's keys are unique, so members can be appended without a lookup, in the map's own
  // order.
  for (const auto& [country, addresses] : by_country) util::members_of(countries).emplace_back(country, array_of(addresses));
  out["by_country"] = std::move(countries);
  Json meta = Json::object();
  for (const auto& [address, fields] : address_meta) util::members_of(meta).emplace_back(address, object_of(fields));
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
  // When the key is missing, the field keeps its default, a JSON null.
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

// Supplies the initial value of the ads_state field, so it also applies when a state document has
// no "ads_state" member.
TextMap<Json> AppState::default_ads_state() {
  TextMap<Json> ads_state;
  ads_state["rotation_index"] = 0;
  ads_state["items"] = Json::array();
  ads_state["last_refreshed_at"] = nullptr;
  return ads_state;
}

AppState AppState::from_dict(const Json& payload) {
  if (!payload.is_object()) throw util::ConversionError("the state document is not an object");
  AppState state;
  // The field's current value serves as the fallback, so the default "en" is defined only in the
  // struct; route_mode and proxy_mode work the same way.
  state.language = util::text_member(payload, "language", state.language);
  state.client_id = util::text_member(payload, "client_id");
  state.selected_node_fingerprint = util::text_member(payload, "selected_node_fingerprint");
  state.route_mode = util::text_member(payload, "route_mode", state.route_mode);
  state.proxy_mode = util::text_member(payload, "proxy_mode", state.proxy_mode);
  state.today_sync_completed = bool_member(payload, "today_sync_completed", false);
  state.sync_status = sync_status_from(payload);
  state.use_local_preferred_ip = bool_member(payload, "use_local_preferred_ip", false);
  state.allow_manual_address_edit = bool_member(payload, "allow_manual_address_edit", false);
  state.sync_with_server_address = bool_member(payload, "sync_with_server_address", true);
  state.auto_test_latency_after_sync = bool_member(payload, "auto_test_latency_after_sync", true);
  state.close_to_tray_on_close = bool_member(payload, "close_to_tray_on_close", true);
  state.local_preferred_result = local_preferred_result_from(payload);
  if (const Json* overrides = member(payload, "manual_address_overrides")) {
    state.manual_address_overrides = text_mapping(*overrides);
  }
  if (const Json* cache = member(payload, "node_latency_cache")) {
    for (const auto& [key, value] : util::py_dict_items(*cache)) {
      // Each latency must convert to an integer, or the whole state is refused; -1 passes through
      // as an ordinary number.
      state.node_latency_cache[util::py_str(key)] = util::py_int(value);
    }
  }
  state.last_ruleset_update_date = unconverted_member(payload, "last_ruleset_update_date");
  state.usage_last_check_slot = unconverted_member(payload, "usage_last_check_slot");
  state.usage_resync_date = unconverted_member(payload, "usage_resync_date");
  // A null or otherwise false count skips the conversion and leaves the default 0, so it cannot
  // fail the document.
  if (const Json* count = member(payload, "usage_resync_count"); count && util::py_truthy(*count)) {
    state.usage_resync_count = util::py_int(*count);
  }
  if (const Json* ads_state = member(payload, "ads_state")) {
    // Clearing removes the default keys, so the document's content replaces them instead of
    // merging. A document holding only "items" yields a map without "rotation_index" or
    // "last_refreshed_at", and readers must allow for that.
    state.ads_state.clear();
    for (const auto& [key, value] : util::py_dict_items(*ads_state)) state.ads_state[util::py_str(key)] = value;
  }
  return state;
}

// The object keeps insertion order, so the order of these assignments is the member order of the
// document; moving a line changes the stored layout.
Json AppState::to_dict() const {
  Json out = Json::object();
  out["language"] = language;
  out["client_id"] = client_id;
  out["selected_node_fingerprint"] = selected_node_fingerprint;
  out["route_mode"] = route_mode;
  out["proxy_mode"] = proxy_mode;
  out["today_sync_completed"] = today_sync_completed;
  out["sync_status"] = sync_status.to_dict();
  out["use_local_preferred_ip"] = use_local_preferred_ip;
  out["allow_manual_address_edit"] = allow_manual_address_edit;
  out["sync_with_server_address"] = sync_with_server_address;
  out["auto_test_latency_after_sync"] = auto_test_latency_after_sync;
  out["close_to_tray_on_close"] = close_to_tray_on_close;
  out["local_preferred_result"] = local_preferred_result.to_dict();
  out["manual_address_overrides"] = object_of(manual_address_overrides);
  out["node_latency_cache"] = object_of(node_latency_cache);
  out["last_ruleset_update_date"] = last_ruleset_update_date;
  out["usage_last_check_slot"] = usage_last_check_slot;
  out["usage_resync_date"] = usage_resync_date;
  out["usage_resync_count"] = usage_resync_count;
  out["ads_state"] = object_of(ads_state);
  return out;
}

}  // namespace quorvane
