// The controller's node addresses: which address, country and probe target each node has, the
// switches between the address sources, and the typed addresses.

#include "quorvane/controller.h"

#include "quorvane/services/node_parser.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <algorithm>

namespace quorvane {

namespace {

// Joins the fields of a typed address's key; no field can hold it in practice.
constexpr char KEY_SEPARATOR = '\x1f';

// Reads with find, so a lookup never adds a key to the map. A missing key and an empty stored
// value both come back as "", and the callers treat the two alike.
std::string member_text(const TextMap<std::string>& map, const std::string& key) {
  auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// Answers a reference, not a copy: into `result`, or to the one static empty map, which must be
// static to outlive the call. The reference holds only while `result.address_meta` keeps that
// entry.
const TextMap<std::string>& meta_of(const LocalPreferredResult& result, const std::string& address) {
  static const TextMap<std::string> none;
  auto found = result.address_meta.find(address);
  return found == result.address_meta.end() ? none : found->second;
}

}  // namespace

const std::array<CountryNames, 27> COUNTRY_LOCALIZED_NAMES{{
    {"US", "United States", "美国", "ایالات متحده"},
    {"JP", "Japan", "日本", "ژاپن"},
    {"HK", "Hong Kong", "香港", "هنگ کنگ"},
    {"SG", "Singapore", "新加坡", "سنگاپور"},
    {"DE", "Germany", "德国", "آلمان"},
    {"GB", "United Kingdom", "英国", "بریتانیا"},
    {"NL", "Netherlands", "荷兰", "هلند"},
    {"TW", "Taiwan", "台湾", "تایوان"},
    {"KR", "South Korea", "韩国", "کره جنوبی"},
    {"FR", "France", "法国", "فرانسه"},
    {"CA", "Canada", "加拿大", "کانادا"},
    {"AU", "Australia", "澳大利亚", "استرالیا"},
    {"IN", "India", "印度", "هند"},
    {"RU", "Russia", "俄罗斯", "روسیه"},
    {"BR", "Brazil", "巴西", "برزیل"},
    {"TR", "Turkey", "土耳其", "ترکیه"},
    {"AE", "United Arab Emirates", "阿联酋", "امارات"},
    {"MY", "Malaysia", "马来西亚", "مالزی"},
    {"TH", "Thailand", "泰国", "تایلند"},
    {"VN", "Vietnam", "越南", "ویتنام"},
    {"ID", "Indonesia", "印尼", "اندونزی"},
    {"PH", "Philippines", "菲律宾", "فیلیپین"},
    {"ES", "Spain", "西班牙", "اسپانیا"},
    {"IT", "Italy", "意大利", "ایتالیا"},
    {"SE", "Sweden", "瑞典", "سوئد"},
    {"CH", "Switzerland", "瑞士", "سوئیس"},
    {"CN", "China", "中国", "چین"},
}};

std::string_view CountryNames::name(std::string_view language) const {
  if (language == "en") return en;
  if (language == "zh-CN") return zh_cn;
  if (language == "fa") return fa;
  return {};
}

// Index, uuid, port, host, path and upper-case country, in this order: index 3, port 443 and
// country "us" give 3, uuid, "443", host, path, "US" with the separator between them. The keys are
// saved with the state, so another order or set of fields would orphan the addresses already
// stored.
std::string AppController::_manual_override_key(const NodeRecord& node) const {
  std::string key = std::to_string(node.index);
  for (const std::string& field : {node.uuid, std::to_string(node.port), node.host, node.path,
                                   util::unicode_upper(node.country_code)}) {
    key += KEY_SEPARATOR;
    key += field;
  }
  return key;
}

// Not a pure read: finding an address only under the fingerprint changes the state, so this method
// and those built on it cannot be const. The entry under the key wins over the one under the
// fingerprint.
std::optional<std::string> AppController::_manual_override_value(const NodeRecord& node) {
  TextMap<std::string>& overrides = state.manual_address_overrides;
  std::string key = _manual_override_key(node);
  std::string value = member_text(overrides, key);
  if (!value.empty()) return value;
  std::string legacy = member_text(overrides, node.fingerprint);
  if (legacy.empty()) return std::nullopt;
  // An address typed before the key existed: it moves to the key, the old entry stays.
  overrides[key] = legacy;
  // Happens once per moved address: the next call finds the key filled and returns before it gets
  // here.
  state_store.save_state_later(state);
  return legacy;
}

// Tries the list of entries by the node's position first, then the first address found for the
// node's country. The entry is returned by value because it may come from the local `built`.
std::optional<TextMap<std::string>> AppController::_preferred_entry_for_node(const NodeRecord& node) const {
  if (!state.use_local_preferred_ip) return std::nullopt;
  const LocalPreferredResult& result = state.local_preferred_result;

  // A result saved with its table of addresses but no entry list still serves.
  std::vector<TextMap<std::string>> built;
  if (result.entries.empty()) {
    // The table's iteration order becomes the order in which the nodes take the addresses.
    for (const auto& [address, meta] : result.address_meta) {
      if (util::is_blank(address)) continue;
      TextMap<std::string> entry;
      entry["address"] = address;
      entry["country_code"] = member_text(meta, "country_code");
      entry["colo"] = member_text(meta, "colo");
      built.push_back(std::move(entry));
    }
  }
  const std::vector<TextMap<std::string>>& entries = result.entries.empty() ? built : result.entries;
  if (!entries.empty()) {
    // Node n takes entry n (counted from 1), round the list again past its end.
    std::int64_t position = std::max<std::int64_t>(node.index - 1, 0);
    // With 3 entries, node 5 has position 4 and takes 4 % 3 = 1, the second entry. The clamp to 0
    // gives an index of 0 or less the first entry; without it a negative position would turn into
    // a huge unsigned one.
    const TextMap<std::string>& entry = entries[static_cast<std::size_t>(position) % entries.size()];
    // A blank entry sends the node on to its country's list, not to the next entry.
    if (!util::is_blank(member_text(entry, "address"))) return entry;
  }

  auto list = result.by_country.find(util::unicode_upper(node.country_code));
  if (list == result.by_country.end() || list->second.empty()) return std::nullopt;
  const std::string& address = list->second.front();
  const TextMap<std::string>& meta = meta_of(result, address);
  std::string country = member_text(meta, "country_code");
  TextMap<std::string> entry;
  entry["address"] = address;
  // An address without a measured country is taken to lie in the node's own.
  entry["country_code"] = util::unicode_upper(country.empty() ? node.country_code : country);
  entry["colo"] = member_text(meta, "colo");
  return entry;
}

// Order of precedence: the service's address while that switch is on, then a preferred one, then a
// typed one, and the service's again when none of these yields an address. With both other
// switches on, a preferred address therefore beats a typed one.
std::string AppController::effective_address(const NodeRecord& node) {
  if (state.sync_with_server_address) return node.address;
  if (auto entry = _preferred_entry_for_node(node)) {
    std::string address = util::strip(member_text(*entry, "address"));
    // The by-country path does not check its address for blanks, so an empty one can arrive here;
    // it falls through to the next source.
    if (!address.empty()) return address;
  }
  if (state.allow_manual_address_edit) {
    std::optional<std::string> manual = _manual_override_value(node);
    if (manual && !manual->empty()) return *manual;
  }
  return node.address;
}

// Asks the sources in the same order as effective_address; a change to one order needs the same
// change in the other.
std::string AppController::effective_country_code(const NodeRecord& node) {
  std::string own = util::unicode_upper(node.country_code);
  if (state.sync_with_server_address) return own;
  if (auto entry = _preferred_entry_for_node(node)) {
    std::string country = util::unicode_upper(member_text(*entry, "country_code"));
    if (!country.empty()) return country;
  }
  if (state.allow_manual_address_edit) {
    // A typed address never takes its country from the measurements.
    std::optional<std::string> manual = _manual_override_value(node);
    if (manual && !manual->empty()) return own;
  }
  // Reached when no source above settled the country, for example by a preferred entry without
  // one. The address in use may still have a measured country in the table.
  std::string measured = member_text(meta_of(state.local_preferred_result, effective_address(node)), "country_code");
  return measured.empty() ? own : util::unicode_upper(measured);
}

std::string AppController::_latency_target(const NodeRecord& node) {
  std::string candidate = util::strip(effective_address(node));
  // Only an address that differs from the service's is probed itself; otherwise the server's IP
  // goes first.
  if (!candidate.empty() && candidate != node.address) return candidate;
  // The service's address: probe the server's IP when the service gave one.
  if (!node.server_ip.empty()) return util::strip(node.server_ip);
  return candidate.empty() ? util::strip(node.address) : candidate;
}

NodeLabel AppController::node_label(const NodeRecord& node) {
  std::string flag = flag_emoji(effective_country_code(node));
  return NodeLabel{std::move(flag), effective_address(node), node.latency_ms};
}

// Falls back step by step: the name in the current language, the English one, the name the service
// gave, the bare code. A code outside the table skips straight to the service's name.
std::string AppController::country_display_name(const NodeRecord& node) {
  std::string code = effective_country_code(node);
  auto row = std::find_if(COUNTRY_LOCALIZED_NAMES.begin(), COUNTRY_LOCALIZED_NAMES.end(),
                          [&](const CountryNames& names) { return names.code == code; });
  if (row != COUNTRY_LOCALIZED_NAMES.end()) {
    std::string_view name = row->name(current_language());
    if (name.empty()) name = row->en;
    if (!name.empty()) return std::string(name);
  }
  if (!node.country_name.empty()) return node.country_name;
  return code;
}

void AppController::set_manual_address(const std::string& fingerprint, const std::string& address) {
  auto node = std::find_if(nodes.begin(), nodes.end(), [&](const NodeRecord& n) { return n.fingerprint == fingerprint; });
  if (node == nodes.end()) return;
  std::string stripped = util::strip(address);
  if (stripped.empty()) return;
  state.manual_address_overrides[_manual_override_key(*node)] = stripped;
  // Drops the entry under the old fingerprint key, so that the typed address is held once.
  state.manual_address_overrides.erase(fingerprint);
  state.sync_with_server_address = false;
  state_store.save_state_later(state);
  emit nodes_changed();
  emit state_changed();
}

async::Task<void> AppController::set_sync_with_server_enabled(bool enabled) {
  // Switching it on counts as a change too while another source is still in use.
  bool changes = state.sync_with_server_address != enabled ||
                 (enabled && (state.allow_manual_address_edit || state.use_local_preferred_ip));
  if (!changes) co_return;
  state.sync_with_server_address = enabled;
  if (enabled) {
    state.allow_manual_address_edit = false;
    state.use_local_preferred_ip = false;
    state.local_preferred_result = LocalPreferredResult();
  }
  // Saved and announced before any co_await: sync_now raises its failures, and the user's choice
  // must outlast one.
  state_store.save_state_later(state);
  emit state_changed();
  emit nodes_changed();
  if (enabled) {
    // The service's addresses, fresh; a connection that was up is rebuilt by the synchronisation.
    co_await sync_now(true);
    co_return;
  }
  co_await _reconnect_if_connected();
}

async::Task<void> AppController::set_manual_edit_enabled(bool enabled) {
  if (state.allow_manual_address_edit == enabled) co_return;
  state.allow_manual_address_edit = enabled;
  // Derived, not chosen: the service's address is in use exactly when both other sources are off.
  // Switching typing off while preferred addresses are on leaves this false, so no synchronisation
  // follows, just a reconnect.
  state.sync_with_server_address = !(state.allow_manual_address_edit || state.use_local_preferred_ip);
  state_store.save_state_later(state);
  emit state_changed();
  emit nodes_changed();
  if (!enabled && !state.use_local_preferred_ip) {
    co_await sync_now(true);
    co_return;
  }
  co_await _reconnect_if_connected();
}

// Has no early return for an unchanged value: a repeated call saves, announces and reconnects
// again.
async::Task<void> AppController::set_local_preferred_enabled(bool enabled) {
  state.use_local_preferred_ip = enabled;
  state.sync_with_server_address = !(state.allow_manual_address_edit || state.use_local_preferred_ip);
  state_store.save_state_later(state);
  emit state_changed();
  emit nodes_changed();
  if (!enabled) {
    // Preferred addresses switched on again need a new search.
    state.local_preferred_result = LocalPreferredResult();
    // A second save, because the first was requested before the result was cleared.
    state_store.save_state_later(state);
    // While typed addresses stay on, the service's are not fetched again; a running connection is
    // just rebuilt.
    if (!state.allow_manual_address_edit) {
      co_await sync_now(true);
      co_return;
    }
  }
  co_await _reconnect_if_connected();
}

}  // namespace quorvane
