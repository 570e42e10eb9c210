/*
 * Drives a synchronisation as a chain of coroutines in which each step feeds the next: a server
 * pair, a base that answers, an RSA key pair, the encrypted node answer, the opened records, the
 * saved vault. One deadline, fixed at the start, is handed to every step that asks the service, so
 * time spent on an early server is missing later. Requests go through _retry, and candidate lists
 * pass through one filter that also removes duplicates. The caller's vault and the sync fields of
 * its state change only in save, after the answer has been read completely.
 */
#include "quorvane/services/sync_service.h"

#include "quorvane/async/combinators.h"
#include "quorvane/async/errors.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/platform/system.h"
#include "quorvane/services/api_client.h"
#include "quorvane/services/node_parser.h"
#include "quorvane/services/state_store.h"
#include "quorvane/util/address_trust.h"
#include "quorvane/util/json_reader.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"
#include "quorvane/util/time.h"
#include "quorvane/util/url_split.h"

#include <set>
#include <stdexcept>

namespace quorvane {

namespace {

using nlohmann::ordered_json;

const Logger& logger() {
  // Built on the first call, which C++ makes thread-safe, so worker threads may log as well.
  static const Logger instance = get_logger("quorvane.services.sync_service");
  return instance;
}

// Two addresses with the same key are the same server.
std::string candidate_key(std::string value) {
  while (!value.empty() && value.back() == '/') value.pop_back();
  // Case and trailing slashes do not count: "Host//" and "host" give the same key. The key is for
  // comparing only; requests use the address as it was written.
  return util::str(util::qstr(value).toLower());
}

// The user information of an authority, split at its first ":"; a password exists only when
// that ":" does.
struct UserInfo {
  std::string user;
  std::optional<std::string> password;
};

// Splits at the last "@", so one inside the password stays there: "a:b@c@h" gives user "a" and
// password "b@c". No "@" at all means no user information, which differs from an empty user.
std::optional<UserInfo> user_info(const std::string& netloc) {
  auto at = netloc.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string info = netloc.substr(0, at);
  auto colon = info.find(':');
  if (colon == std::string::npos) return UserInfo{info, std::nullopt};
  return UserInfo{info.substr(0, colon), info.substr(colon + 1)};
}

// The parts of a usable address, or none when it cannot be split or lacks scheme, authority or host.
std::optional<util::SplitUrl> split_address(const std::string& candidate) {
  try {
    util::SplitUrl parts = util::split_url(candidate);
    if (parts.scheme.empty() || parts.netloc.empty() || !parts.hostname()) return std::nullopt;
    return parts;
  } catch (const util::UrlError&) {
    // An address that cannot be split counts as unusable, so one bad stored or received value does
    // not end the search for a server.
    return std::nullopt;
  }
}

// A missing member and one of another type both come back empty, which _normalize_server_pair
// takes as "use the fallback".
std::string text_or_empty(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The plaintext of one envelope as a JSON value: UTF-8 text of one document, nothing else.
ordered_json open_envelope(const PrivateKey& key, const std::string& payload_b64) {
  // A failure to decrypt or to parse passes to the caller; no partial value is returned.
  std::string text = decrypt_chunked_base64(key, payload_b64);
  return util::parse_json_document(text);
}

// The text of an envelope member of the node answer; a member that is missing or no text is the
// service's fault, named as such.
const std::string& envelope_text(const ordered_json& answer, const char* key) {
  // The returned reference points into the answer, so the answer must outlive its use.
  auto member = answer.find(key);
  if (member == answer.end()) throw ApiError(std::nullopt, std::string("The node answer has no \"") + key + "\"");
  if (!member->is_string()) throw ApiError(std::nullopt, std::string("The node answer's \"") + key + "\" is not text");
  return member->get_ref<const std::string&>();
}

// None stands for "no limit", not for "no time"; callers must test for it before looking at the
// count.
std::optional<std::chrono::milliseconds> time_left(const SyncDeadline& deadline) {
  if (!deadline) return std::nullopt;
  return util::time_left(*deadline);
}

bool time_is_up(const SyncDeadline& deadline) {
  auto left = time_left(deadline);
  return left && left->count() <= 0;
}

// Shared by an attempt cut off at the deadline and by a deadline that passed before the first
// attempt, so both read the same to the user.
ApiError out_of_time() { return ApiError(std::nullopt, "Synchronisation timed out"); }

}  // namespace

// A node answer opened and read: the raw payloads as they will be stored, and the records
// made from them. Made before anything is saved, so that an unreadable node changes nothing.
struct SyncService::NodeAnswer {
  // save moves this out as a JSON array, so it must hold one by then.
  ordered_json nodes_payload;
  // Stays an empty object when the answer carries no account envelope.
  ordered_json account_payload = ordered_json::object();
  std::vector<NodeRecord> nodes;
};

// The store and the client are kept as references, so both must outlive this service and every
// task it has started.
SyncService::SyncService(AppPaths paths, StateStore& state_store, ApiClient& api_client, SyncOptions options)
    : paths(std::move(paths)), state_store(state_store), api_client(api_client), options_(std::move(options)) {}

// The flag alone is not enough: with an empty vault, skipping would leave the caller without nodes
// although the day counts as done.
bool SyncService::should_skip_sync(const AppState& state, const NodeVault& vault) const {
  return state.today_sync_completed && !vault.nodes.empty() && util::py_truthy(vault.account_info);
}

std::string SyncService::now_iso() const { return util::iso_local_timestamp(options_.clock()); }

// Uses the steady clock, so a change of the system time neither shortens nor extends the limit.
SyncDeadline SyncService::deadline_from_now() const { return std::chrono::steady_clock::now() + options_.time_limit; }

// ---- synchronisation -----------------------------------------------------------------------

async::Task<SyncResult> SyncService::sync(AppState& state, NodeVault& vault, bool force) {
  // Comes before the skip test, so that both records carry the client id even when nothing is
  // fetched.
  std::string client_id = state_store.ensure_client_id(state, vault);
  if (!force && should_skip_sync(state, vault)) co_return co_await read_vault_payloads(vault);
  const SyncDeadline deadline = deadline_from_now();
  ordered_json pair = co_await _refresh_servers(state, deadline);
  // Reading both members as strings is sound because each way out of _refresh_servers that returns
  // a pair has set them.
  std::string active_base =
      co_await _first_available_base(pair["current_server"].get<std::string>(), pair["spare_server"].get<std::string>(), deadline);
  // Made only once a server has answered, and on a worker thread because key generation is slow.
  // The private key stays in this call and opens just this answer.
  RsaKeyPair keys = co_await async::to_thread(&generate_rsa_keypair);
  ordered_json node_response = co_await request_nodes_with_retry(active_base, client_id, keys.public_key_pem, deadline);
  NodeAnswer answer = co_await open_node_answer(std::move(node_response), keys.private_key);

  // An ads request that fails yields an empty list here, so it cannot cost the user the nodes
  // already opened.
  ordered_json ads_payload = co_await _safe_get_ads(active_base, deadline);
  std::vector<AdItem> ads = ads_from_payload(ads_payload);
  auto items = ads_payload.find("items");
  // save takes the items out as an array, so a missing or differently typed member is replaced by
  // an empty one.
  ordered_json ad_items = items != ads_payload.end() && items->is_array() ? *items : ordered_json::array();

  // Taken out before the answer is moved into save, which needs only the raw payloads; afterwards
  // the records would be gone.
  std::vector<NodeRecord> nodes = std::move(answer.nodes);
  co_await save(state, vault, client_id, std::move(answer), pair, active_base, std::move(ad_items));
  co_return SyncResult{std::move(nodes), std::move(ads)};
}

async::Task<std::vector<NodeRecord>> SyncService::sync_nodes_only(AppState& state, NodeVault& vault) {
  std::string client_id = state_store.ensure_client_id(state, vault);
  const SyncDeadline deadline = deadline_from_now();
  ordered_json pair = co_await _refresh_servers(state, deadline);
  RsaKeyPair keys = co_await async::to_thread(&generate_rsa_keypair);

  std::optional<ordered_json> node_response;
  std::string active_base;
  // The node request itself tests each server, so no separate probe is made. The same public key
  // goes to every candidate, and the one private key opens whichever answer arrives.
  for (const std::string& candidate : node_sync_candidates(pair)) {
    if (time_is_up(deadline)) break;
    try {
      node_response = co_await request_nodes_with_retry(candidate, client_id, keys.public_key_pem, deadline);
    } catch (const std::exception& error) {
      logger().warning("Node-only sync failed via %s: %s", outside_text(candidate), error.what());
      continue;
    }
    active_base = candidate;
    break;
  }
  // Reached when every candidate failed and also when the deadline ended the loop early.
  if (!node_response) throw ApiError(std::nullopt, "No available server for node sync");

  // Stands outside the loop: an answer that arrives but cannot be opened fails the call instead of
  // moving on to the next server.
  NodeAnswer answer = co_await open_node_answer(std::move(*node_response), keys.private_key);
  std::vector<NodeRecord> nodes = std::move(answer.nodes);
  // Passing no ads makes save carry over the vault's ads and leave the state's ads untouched.
  co_await save(state, vault, client_id, std::move(answer), pair, active_base, std::nullopt);
  co_return nodes;
}

async::Task<std::optional<std::int64_t>> SyncService::check_request_count(const NodeVault& vault) {
  std::optional<AccountInfo> account = account_from_payload(vault.account_info);
  if (!account) co_return std::nullopt;
  std::string active_base;
  // Prefers the server that delivered the nodes and falls back to the listed current one when the
  // snapshot has no usable first entry.
  for (const char* key : {"active_base", "current_server"}) {
    auto it = vault.server_snapshot.find(key);
    if (it == vault.server_snapshot.end() || !util::py_truthy(*it)) continue;
    active_base = util::py_str(*it);
    break;
  }
  if (active_base.empty()) co_return std::nullopt;
  ordered_json payload = co_await api_client.get_cloudflare_usage(active_base, account->account_id);
  auto usage = payload.find("usage");
  // A missing or null count means "unknown" and gives none; a value that is present but not
  // convertible is reported as an error below.
  if (usage == payload.end() || usage->is_null()) co_return std::nullopt;
  try {
    co_return util::py_int(*usage);
  } catch (const util::ConversionError&) {
    throw ApiError(std::nullopt, "The usage answer's \"usage\" is not a whole number");
  }
}

// The strings are taken by value so that the coroutine owns them while it is suspended; the lambda
// copies them again because it may run several times.
async::Task<ordered_json> SyncService::request_nodes_with_retry(std::string base_url, std::string client_id,
                                                                std::string public_key_pem, SyncDeadline deadline) {
  // Every attempt sends its own request time.
  std::function<async::Task<ordered_json>()> attempt = [this, base_url, client_id, public_key_pem] {
    ordered_json body = {{"client_id", client_id}, {"client_public_key", public_key_pem}, {"request_time", now_iso()}};
    return api_client.request_nodes(base_url, std::move(body));
  };
  co_return co_await _retry(std::move(attempt), deadline);
}

async::Task<SyncService::NodeAnswer> SyncService::open_node_answer(ordered_json node_response, PrivateKey private_key) {
  // RSA decryption, JSON parsing and reading the nodes are CPU work: off the window's thread.
  // Every node is read before anything is saved: a node that cannot be read must not become
  // today's successful synchronisation.
  auto open = [node_response = std::move(node_response), private_key] {
    NodeAnswer answer;
    answer.nodes_payload = open_envelope(private_key, envelope_text(node_response, "encrypted_nodes"));
    auto account = node_response.find("encrypted_account_info");
    // Account data is optional: an absent or falsy member leaves the empty object. A truthy member
    // that is not text, such as the number 5, still fails in envelope_text.
    if (account != node_response.end() && util::py_truthy(*account)) {
      answer.account_payload = open_envelope(private_key, envelope_text(node_response, "encrypted_account_info"));
    }
    answer.nodes = parse_node_payload(answer.nodes_payload);
    return answer;
  };
  co_return co_await async::to_thread(std::move(open));
}

async::Task<SyncResult> SyncService::read_vault_payloads(const NodeVault& vault) {
  // A copy for the worker: the caller's vault may change while it reads.
  auto read = [nodes = vault.nodes, ads = ordered_json(vault.ads)] {
    // The stored ads go in as a bare array, whereas sync passes the service's whole answer, so
    // ads_from_payload has to keep accepting both forms.
    return SyncResult{parse_node_payload(nodes), ads_from_payload(ads)};
  };
  co_return co_await async::to_thread(std::move(read));
}

// Needs a pair with both server members set. The reference arguments must stay alive until the
// task ends, which holds because both callers await it directly.
async::Task<void> SyncService::save(AppState& state, NodeVault& vault, const std::string& client_id, NodeAnswer answer,
                                    const ordered_json& pair, const std::string& active_base,
                                    std::optional<ordered_json> ad_items) {
  auto last_updated = pair.find("last_updated");
  NodeVault fresh;
  fresh.client_id = client_id;
  fresh.generated_at = now_iso();
  // Throws when the payload is no array; nothing of the caller's has been changed at that point.
  fresh.nodes = std::move(answer.nodes_payload.get_ref<ordered_json::array_t&>());
  fresh.account_info = std::move(answer.account_payload);
  fresh.ads = ad_items ? std::move(ad_items->get_ref<ordered_json::array_t&>()) : vault.ads;
  // check_request_count later reads its server from this snapshot. A pair without an update time
  // is stored with null, so the member always exists.
  fresh.server_snapshot = {{"active_base", active_base},
                           {"current_server", pair["current_server"]},
                           {"spare_server", pair["spare_server"]},
                           {"last_updated", last_updated != pair.end() ? *last_updated : ordered_json(nullptr)}};
  // Serialising, encrypting and flushing the vault run on the store's writer thread; the new
  // vault is adopted once it is on disk.
  vault = co_await state_store.save_vault_in_background(std::move(fresh));

  // Reached only with the vault on disk. If saving throws, the lines below do not run, and the day
  // is not marked as done.
  std::string now = now_iso();
  state.client_id = client_id;
  state.today_sync_completed = true;
  // This date is in UTC+8, whatever the local zone: at 20:00 UTC on the 3rd it is already the 4th.
  // StateStore recomputes the completed flag from it on loading.
  state.sync_status.last_successful_sync_date = state_store.today_cst();
  state.sync_status.last_successful_sync_at = now;
  // These two become the first candidates of the next _refresh_servers.
  state.sync_status.last_known_current_server = pair["current_server"].get<std::string>();
  state.sync_status.last_known_spare_server = pair["spare_server"].get<std::string>();
  // Only the full synchronisation brings ads; without them the old items and their refresh time
  // stay together.
  if (ad_items) {
    state.ads_state["items"] = ordered_json(vault.ads);
    state.ads_state["last_refreshed_at"] = now;
  }
}

// ---- server discovery ----------------------------------------------------------------------

std::string SyncService::_normalize_server_url(const std::string& value) {
  // Returns an empty string for anything unusable. Addresses with other hosts come back trimmed
  // but otherwise as written; only local ones are rebuilt from their parts.
  std::string candidate = util::strip(value);
  if (candidate.empty()) return {};
  std::optional<util::SplitUrl> parts = split_address(candidate);
  if (!parts) return {};
  std::string host = util::strip(*parts->hostname());
  if (!util::is_local_host_name(util::str(util::qstr(host).toLower()))) return candidate;

  // A local host name is rewritten to the loopback address; reading the port may throw.
  std::optional<int> port = parts->port();
  std::string authority;
  // Empty parts are dropped while rebuilding: user information "u:" becomes "u@", and with an
  // empty user the whole prefix goes.
  if (auto info = user_info(parts->netloc); info && !info->user.empty()) {
    authority = info->user;
    if (info->password && !info->password->empty()) authority += ":" + *info->password;
    authority += "@";
  }
  authority += "127.0.0.1";
  if (port) authority += ":" + std::to_string(*port);
  std::string result = parts->scheme + "://" + authority + parts->path;
  if (!parts->query.empty()) result += "?" + parts->query;
  if (!parts->fragment.empty()) result += "#" + parts->fragment;
  return result;
}

bool SyncService::_is_legacy_spare_server(const std::string& value) {
  // Compared by key, so a different case or a trailing slash does not hide a legacy address.
  std::string key = candidate_key(value);
  for (const std::string& legacy : LEGACY_BOOTSTRAP_SPARE_SERVERS) {
    if (candidate_key(legacy) == key) return true;
  }
  return false;
}

std::string SyncService::_sanitize_persisted_server(const std::string& value) const {
  std::optional<util::SplitUrl> parts = split_address(util::strip(value));
  if (!parts) return {};
  // The node payload is not signed: a server address that can be rewritten on the way would
  // hand all of the user's traffic to whoever rewrote it. Plain http only on this machine.
  if (!util::is_protected_address(*parts)) return {};
  // Normalising comes before the legacy test because it trims the blanks around the value, which
  // candidate_key would leave in and so miss the match.
  std::string normalized;
  try {
    normalized = _normalize_server_url(value);
  } catch (const util::UrlError&) {
    return {};  // a local address whose port cannot be read is no address
  }
  if (_is_legacy_spare_server(normalized)) return options_.bootstrap_spare_server;
  return normalized;
}

std::string SyncService::_server_override() const {
  // An unset variable and an unusable value both give an empty string, which callers read as "no
  // override".
  return _normalize_server_url(platform::environment_variable("QUORVANE_SERVER_OVERRIDE").value_or(""));
}

std::vector<std::string> SyncService::_server_candidates(std::vector<std::string> values) const {
  // Order is priority: the caller's addresses first, the built-in ones as a last resort.
  std::vector<std::string> all = std::move(values);
  all.push_back(options_.bootstrap_current_server);
  all.push_back(options_.bootstrap_spare_server);
  std::vector<std::string> candidates;
  std::set<std::string> seen;
  for (const std::string& value : all) {
    std::string address = _sanitize_persisted_server(value);
    // The first spelling of a server wins. If all are usable, "A" and "b/" with built-ins "B" and
    // "C" give "A", "b/", "C".
    if (address.empty() || !seen.insert(candidate_key(address)).second) continue;
    candidates.push_back(address);
  }
  return candidates;
}

std::vector<std::string> SyncService::node_sync_candidates(const ordered_json& pair) const {
  std::string override_url = _server_override();
  if (override_url.empty()) return _server_candidates({pair["current_server"].get<std::string>(), pair["spare_server"].get<std::string>()});
  // The override is the user's own choice: taken as given, as the full synchronisation takes it.
  std::vector<std::string> candidates{override_url};
  // The override has not passed through _server_candidates, so its duplicate among the built-in
  // servers has to be left out here.
  for (std::string& builtin : _server_candidates({})) {
    if (candidate_key(builtin) != candidate_key(override_url)) candidates.push_back(std::move(builtin));
  }
  return candidates;
}

ordered_json SyncService::_normalize_server_pair(const ordered_json& payload, const std::string& fallback_current,
                                                 const std::string& fallback_spare) const {
  // Starts from a copy so that other members of the answer survive; save still needs
  // "last_updated".
  ordered_json pair = payload;
  // Takes the first non-empty of the service's address, the fallback and the built-in one.
  // Assigning a member throws when the answer is an array or plain value, and _refresh_servers
  // then tries its next candidate.
  auto pick = [&](const char* key, const std::string& fallback, const std::string& builtin) {
    std::string address = _sanitize_persisted_server(text_or_empty(payload, key));
    if (address.empty()) address = fallback;
    if (address.empty()) address = builtin;
    pair[key] = address;
  };
  pick("current_server", fallback_current, options_.bootstrap_current_server);
  pick("spare_server", fallback_spare, options_.bootstrap_spare_server);
  return pair;
}

async::Task<ordered_json> SyncService::_retry(std::function<async::Task<ordered_json>()> operation, SyncDeadline deadline) {
  if (options_.retry_count <= 0) throw std::runtime_error("Unexpected retry flow");
  std::exception_ptr last_failure;
  for (int attempt = 0; attempt < options_.retry_count; ++attempt) {
    // Measured anew for each attempt, since earlier attempts and pauses have used up part of the
    // time.
    const std::optional<std::chrono::milliseconds> left = time_left(deadline);
    if (left && left->count() <= 0) break;
    // Every attempt needs a new task from the operation. With 30 seconds allowed and 25 spent,
    // this one is given 5.
    async::Task<ordered_json> request = left ? async::wait_for(operation(), *left) : operation();
    try {
      co_return co_await std::move(request);
    } catch (const async::TimeoutError&) {
      // Failures are kept rather than handled on the spot because C++ forbids co_await inside a
      // catch block, and the pause below needs it.
      last_failure = std::make_exception_ptr(out_of_time());
    } catch (const std::exception&) {
      last_failure = std::current_exception();  // cancellation is no std::exception: it passes
    }
    // No pause follows the last attempt: three attempts have at most two pauses.
    if (attempt + 1 == options_.retry_count) break;
    const std::optional<std::chrono::milliseconds> pause_left = time_left(deadline);
    // With a 5 second interval and 5 seconds left, the pause would use up everything, so the loop
    // ends; with 6 left, the next attempt gets about 1.
    if (pause_left && *pause_left <= options_.retry_interval) break;  // no time for another attempt
    co_await options_.pause(options_.retry_interval);
  }
  // No failure is recorded only when the deadline had passed before the first attempt.
  if (!last_failure) throw out_of_time();
  std::rethrow_exception(last_failure);
}

async::Task<ordered_json> SyncService::_refresh_servers(const AppState& state, SyncDeadline deadline) {
  std::string override_url = _server_override();
  if (!override_url.empty()) {
    std::function<async::Task<ordered_json>()> fetch = [this, override_url] { return api_client.get_servers(override_url); };
    // Not caught: when an override is set, no other server is asked for the list, and its failure
    // ends the synchronisation.
    ordered_json answer = co_await _retry(std::move(fetch), deadline);
    // Replaces whatever the answer names, so later steps and the saved records stay with the
    // override.
    answer["current_server"] = override_url;
    answer["spare_server"] = override_url;
    co_return answer;
  }
  std::string main = _sanitize_persisted_server(state.sync_status.last_known_current_server);
  if (main.empty()) main = options_.bootstrap_current_server;
  std::string spare = _sanitize_persisted_server(state.sync_status.last_known_spare_server);
  if (spare.empty()) spare = options_.bootstrap_spare_server;

  std::vector<std::string> candidates = _server_candidates({main, spare});
  for (const std::string& candidate : candidates) {
    if (time_is_up(deadline)) break;
    std::function<async::Task<ordered_json>()> fetch = [this, candidate] { return api_client.get_servers(candidate); };
    try {
      ordered_json answer = co_await _retry(std::move(fetch), deadline);
      // The candidate that just answered stands in for a missing or refused current server. This
      // runs inside the try, so an answer of the wrong shape counts as a failed candidate.
      co_return _normalize_server_pair(answer, candidate, spare);
    } catch (const std::exception& error) {
      logger().warning("Failed to refresh server list via %s: %s", outside_text(candidate), error.what());
    }
  }
  throw ApiError(std::nullopt, "Failed to obtain server addresses");
}

async::Task<std::string> SyncService::_first_available_base(std::string current, std::string spare, SyncDeadline deadline) {
  std::string override_url = _server_override();
  // Returned without a probe; if it does not work, the node request will show it.
  if (!override_url.empty()) co_return override_url;
  std::vector<std::string> candidates = _server_candidates({current, spare});
  for (const std::string& candidate : candidates) {
    if (time_is_up(deadline)) break;
    std::function<async::Task<ordered_json>()> probe = [this, candidate] { return api_client.get_ads(candidate); };
    try {
      // Only success matters: the ads are thrown away here, and sync fetches them again after the
      // nodes.
      co_await _retry(std::move(probe), deadline);
      co_return candidate;
    } catch (const std::exception& error) {
      logger().warning("Server unavailable %s: %s", outside_text(candidate), error.what());
    }
  }
  throw ApiError(std::nullopt, "No available server");
}

async::Task<ordered_json> SyncService::_safe_get_ads(std::string base_url, SyncDeadline deadline) {
  std::function<async::Task<ordered_json>()> fetch = [this, base_url] { return api_client.get_ads(base_url); };
  try {
    co_return co_await _retry(std::move(fetch), deadline);
  } catch (const std::exception&) {
  }
  // Has the shape of a real answer without ads, so sync needs no special case. Cancellation is no
  // std::exception and therefore still passes through.
  co_return ordered_json{{"items", ordered_json::array()}};
}

}  // namespace quorvane
