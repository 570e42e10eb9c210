#pragma once

// The records and enumerations that the whole program passes around, with their mapping forms
// (the JSON objects they are stored and handed on as, members in field order).
//
// Windows: <windows.h> (through wingdi.h) defines ERROR as a macro, which would break
// ConnectionState::ERROR. A Windows source that needs both includes this header first, or
// defines NOGDI before <windows.h>.

#include <nlohmann/json.hpp>
#include <tsl/ordered_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// An enumeration whose members carry a text value. The value is what is stored, sent and
// compared: a member equals its own value and no other text (exact, case-sensitive).
template <typename Self, std::size_t N>
class TextEnumeration {
 public:
  constexpr std::string_view value() const { return Self::VALUES[index_]; }

  // The member with this value, none for any other text.
  static constexpr std::optional<Self> from_value(std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Self::VALUES[i] == text) return Self(i);
    }
    return std::nullopt;
  }

  friend constexpr bool operator==(const Self& a, const Self& b) { return a.index_ == b.index_; }
  friend constexpr bool operator==(const Self& member, std::string_view text) { return member.value() == text; }

 protected:
  constexpr explicit TextEnumeration(std::size_t index) : index_(index) {}

 private:
  std::size_t index_;
};

class RouteMode : public TextEnumeration<RouteMode, 2> {
 public:
  static const RouteMode RULES;
  static const RouteMode GLOBAL;
  static constexpr std::array<std::string_view, 2> VALUES{"rules", "global"};

 private:
  friend TextEnumeration;
  using TextEnumeration::TextEnumeration;
};
inline constexpr RouteMode RouteMode::RULES{0};
inline constexpr RouteMode RouteMode::GLOBAL{1};

class ProxyMode : public TextEnumeration<ProxyMode, 2> {
 public:
  static const ProxyMode PROXY;
  static const ProxyMode TUN;
  static constexpr std::array<std::string_view, 2> VALUES{"proxy", "tun"};

 private:
  friend TextEnumeration;
  using TextEnumeration::TextEnumeration;
};
inline constexpr ProxyMode ProxyMode::PROXY{0};
inline constexpr ProxyMode ProxyMode::TUN{1};

class ConnectionState : public TextEnumeration<ConnectionState, 4> {
 public:
  static const ConnectionState DISCONNECTED;
  static const ConnectionState CONNECTING;
  static const ConnectionState CONNECTED;
  static const ConnectionState ERROR;
  static constexpr std::array<std::string_view, 4> VALUES{"disconnected", "connecting", "connected", "error"};

 private:
  friend TextEnumeration;
  using TextEnumeration::TextEnumeration;
};
inline constexpr ConnectionState ConnectionState::DISCONNECTED{0};
inline constexpr ConnectionState ConnectionState::CONNECTING{1};
inline constexpr ConnectionState ConnectionState::CONNECTED{2};
inline constexpr ConnectionState ConnectionState::ERROR{3};

// A mapping with text keys that keeps its keys in insertion order: a new key goes last,
// assigning to an existing key leaves it in its place. Finding a key takes constant time
// (a hash index beside the ordered entries): the latency cache holds one key per node.
// An entry's value is changed through `it.value()`; `it->second` is read-only.
template <typename T>
using TextMap = tsl::ordered_map<std::string, T, std::hash<std::string>, std::equal_to<std::string>,
                                 std::allocator<std::pair<std::string, T>>, std::vector<std::pair<std::string, T>>>;

// An optional text as a document gives it, taken without conversion: a string, null when
// absent, or whatever other JSON value a document left there. Such a value is kept and written
// back unchanged, and it equals no text.
using DocumentText = nlohmann::ordered_json;

struct AccountInfo {
  std::string account_id;
  std::int64_t raw_node_index = 0;
  std::vector<std::int64_t> node_indices;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const AccountInfo&) const = default;
};

struct AdItem {
  std::string id;
  std::string image_url;
  std::string target_url;
  std::string title;
  bool enabled = true;
  std::int64_t sort_order = 0;
  std::optional<std::int64_t> display_seconds;
  std::optional<std::int64_t> click_count;
  DocumentText last_clicked_at;
  std::optional<std::string> cache_file;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const AdItem&) const = default;
};

struct NodeRecord {
  std::int64_t index = 0;
  std::string uuid;
  std::string address;
  std::int64_t port = 0;
  std::string host;
  std::string path;
  std::string country_code;
  std::string country_name;
  std::string server_ip;
  std::string fingerprint;
  std::string raw_config;
  std::string display_name;
  // Milliseconds of the last measurement, -1 when it failed, none when never measured.
  std::optional<std::int64_t> latency_ms;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const NodeRecord&) const = default;
};

struct LocalPreferredResult {
  // One per preferred address, best first: "address", "country_code", "colo".
  std::vector<TextMap<std::string>> entries;
  // Upper-case country code to its preferred addresses, in result order.
  TextMap<std::vector<std::string>> by_country;
  // Preferred address to its "country_code" and "colo".
  TextMap<TextMap<std::string>> address_meta;
  DocumentText last_updated;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const LocalPreferredResult&) const = default;
};

struct SyncStatus {
  DocumentText last_successful_sync_at;
  // UTC+8 date, YYYY-MM-DD.
  DocumentText last_successful_sync_date;
  std::string last_known_current_server;
  std::string last_known_spare_server;

  nlohmann::ordered_json to_dict() const;
  bool operator==(const SyncStatus&) const = default;
};

// The service's data, kept encrypted on disk. Its elements and objects are kept as received;
// their readers interpret them.
struct NodeVault {
  std::string client_id;
  DocumentText generated_at;
  std::vector<nlohmann::ordered_json> nodes;
  nlohmann::ordered_json account_info = nlohmann::ordered_json::object();
  std::vector<nlohmann::ordered_json> ads;
  nlohmann::ordered_json server_snapshot = nlohmann::ordered_json::object();

  static NodeVault empty() { return {}; }
  // Builds a vault from a vault document; throws ConversionError when the document is not an
  // object or a list or object member holds a value of another kind. Other members are ignored.
  static NodeVault from_dict(const nlohmann::ordered_json& payload);
  // The vault document: the six members always in field order.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const NodeVault&) const = default;
};

// The user's persistent state and settings: the document state.json holds.
struct AppState {
  std::string language = "en";
  std::string client_id;
  std::string selected_node_fingerprint;
  // The texts of a RouteMode and a ProxyMode, not validated.
  std::string route_mode = std::string(RouteMode::RULES.value());
  std::string proxy_mode = std::string(ProxyMode::PROXY.value());
  bool today_sync_completed = false;
  SyncStatus sync_status;
  bool use_local_preferred_ip = false;
  bool allow_manual_address_edit = false;
  bool sync_with_server_address = true;
  bool auto_test_latency_after_sync = true;
  bool close_to_tray_on_close = true;
  LocalPreferredResult local_preferred_result;
  TextMap<std::string> manual_address_overrides;
  // Node fingerprint to the latency of its last test (-1: the test failed).
  TextMap<std::int64_t> node_latency_cache;
  DocumentText last_ruleset_update_date;
  // UTC+8 date and hour of the last usage check, YYYY-MM-DDTHH.
  DocumentText usage_last_check_slot;
  DocumentText usage_resync_date;
  std::int64_t usage_resync_count = 0;
  // "rotation_index", "items" (ad objects) and "last_refreshed_at", as the document holds them.
  TextMap<nlohmann::ordered_json> ads_state = default_ads_state();

  static TextMap<nlohmann::ordered_json> default_ads_state();

  // Reads a state document tolerantly by the Python conversion rules; a value that cannot be
  // converted throws ConversionError and no state is made. Members of other names are ignored.
  static AppState from_dict(const nlohmann::ordered_json& payload);
  // The document: the twenty fields in order, defaults included.
  nlohmann::ordered_json to_dict() const;
  bool operator==(const AppState&) const = default;
};

}  // namespace quorvane
