#pragma once

// Brings the service's data to the client: finds a working server, asks it for the node list
// and account data under a fresh RSA key, fetches the ads, and keeps them in the vault and the
// state. Works on the caller's state and vault in place; the caller runs one synchronisation at
// a time and keeps both alive until it ends. Decrypting, parsing and saving run on worker
// threads. The vault is saved before a synchronisation succeeds; the state is only updated:
// the caller saves it once it has adopted the result, so that state.json is written once.

#include "quorvane/async/awaitables.h"
#include "quorvane/async/task.h"
#include "quorvane/constants.h"
#include "quorvane/models.h"
#include "quorvane/paths.h"
#include "quorvane/services/payload_crypto.h"
#include "quorvane/util/time.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

class ApiClient;
class StateStore;

struct SyncOptions {
  // The built-in servers, last among the candidates (tests point them at loopback).
  std::string bootstrap_current_server = BOOTSTRAP_CURRENT_SERVER;
  std::string bootstrap_spare_server = BOOTSTRAP_SPARE_SERVER;
  int retry_count = SYNC_RETRY_COUNT;
  std::chrono::milliseconds retry_interval = std::chrono::seconds(SYNC_RETRY_INTERVAL_SECONDS);
  // Longest time one synchronisation spends on the service, whatever the service does: no
  // attempt, retry or pause goes on past it.
  std::chrono::milliseconds time_limit = std::chrono::seconds(SYNC_TIME_LIMIT_SECONDS);
  async::Sleeper pause = async::sleep_for;  // tests pass their own
  util::Clock clock = util::system_now;
};

// The moment a synchronisation stops asking the service; none for no limit.
using SyncDeadline = std::optional<std::chrono::steady_clock::time_point>;

// What a synchronisation hands back besides the state and vault it updated.
struct SyncResult {
  std::vector<NodeRecord> nodes;
  std::vector<AdItem> ads;
};

class SyncService {
 public:
  SyncService(AppPaths paths, StateStore& state_store, ApiClient& api_client, SyncOptions options = {});

  // True when today's synchronisation already succeeded and the vault holds nodes and account data.
  bool should_skip_sync(const AppState& state, const NodeVault& vault) const;

  // The full synchronisation: servers, node request, ads; saves the vault and updates the state.
  // A node list that cannot be read, or holds more than MAX_NODE_COUNT nodes, or a vault that
  // cannot be saved, fails it and changes neither. Both synchronisations ask the service for no
  // longer than the options' time limit; ads that no time was left for count as none.
  async::Task<SyncResult> sync(AppState& state, NodeVault& vault, bool force = false);
  // Nodes and account data again, trying each known server in turn; the ads stay as they are.
  async::Task<std::vector<NodeRecord>> sync_nodes_only(AppState& state, NodeVault& vault);
  // The account's request count, or none when the vault has no account or no server.
  async::Task<std::optional<std::int64_t>> check_request_count(const NodeVault& vault);

  // Server discovery. A candidate is tried only while `deadline` has not passed.
  async::Task<nlohmann::ordered_json> _refresh_servers(const AppState& state, SyncDeadline deadline = {});
  async::Task<std::string> _first_available_base(std::string current, std::string spare, SyncDeadline deadline = {});
  async::Task<nlohmann::ordered_json> _safe_get_ads(std::string base_url, SyncDeadline deadline = {});
  std::string _server_override() const;
  std::string _sanitize_persisted_server(const std::string& value) const;
  nlohmann::ordered_json _normalize_server_pair(const nlohmann::ordered_json& payload, const std::string& fallback_current,
                                                const std::string& fallback_spare) const;
  std::vector<std::string> _server_candidates(std::vector<std::string> values) const;
  static bool _is_legacy_spare_server(const std::string& value);
  static std::string _normalize_server_url(const std::string& value);

  // Up to retry_count attempts, retry_interval apart; the last failure when all fail. An attempt
  // still running at `deadline` is cancelled, and none starts (nor a pause) that could not
  // begin before it.
  async::Task<nlohmann::ordered_json> _retry(std::function<async::Task<nlohmann::ordered_json>()> operation,
                                             SyncDeadline deadline = {});

  AppPaths paths;
  StateStore& state_store;
  ApiClient& api_client;

 private:
  struct NodeAnswer;
  async::Task<nlohmann::ordered_json> request_nodes_with_retry(std::string base_url, std::string client_id,
                                                               std::string public_key_pem, SyncDeadline deadline);
  SyncDeadline deadline_from_now() const;
  async::Task<NodeAnswer> open_node_answer(nlohmann::ordered_json node_response, PrivateKey private_key);
  // The nodes and ads the vault keeps, read on a worker thread.
  async::Task<SyncResult> read_vault_payloads(const NodeVault& vault);
  // Saves the new vault, then adopts it and records the synchronisation in the state.
  async::Task<void> save(AppState& state, NodeVault& vault, const std::string& client_id, NodeAnswer answer,
                         const nlohmann::ordered_json& pair, const std::string& active_base,
                         std::optional<nlohmann::ordered_json> ad_items);
  std::string now_iso() const;
  // The servers a node-only synchronisation asks in turn: the override first when one is set,
  // else the pair's, then the built-in ones.
  std::vector<std::string> node_sync_candidates(const nlohmann::ordered_json& pair) const;

  SyncOptions options_;
};

}  // namespace quorvane
