#pragma once

// The one reader and writer of the runtime folder's state.json, vault.bin and vault.key.

#include "quorvane/async/awaitables.h"
#include "quorvane/models.h"
#include "quorvane/paths.h"
#include "quorvane/platform/key_protection.h"
#include "quorvane/util/aes_gcm.h"
#include "quorvane/util/time.h"

#include <QThreadPool>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class StateStore {
 public:
  // The magic at the head of vault.bin.
  static constexpr std::string_view PREFIX = "QR1";

  // Creates the runtime folders (a failure is logged: every later save reports its own) and
  // keeps the runtime folder private to the user.
  explicit StateStore(AppPaths paths,
                      std::shared_ptr<const platform::KeyProtection> key_protection = platform::host_key_protection(),
                      util::Clock clock = util::system_now);
  // Waits for the saves still being written.
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  // The saved state, or defaults (with a warning when the file cannot be read); never fails.
  // today_sync_completed is recomputed from the last successful sync date.
  AppState load_state() const;
  // Writes state.json at once. A failure is logged ("Failed to save state: ...") and answered
  // with false: the old file then stays whole, and the program goes on with the state it holds.
  bool save_state(const AppState& state);
  // The same, with `state` copied now and written on the store's writer thread; the future
  // answers as save_state does. Every save, here or in save_state, lands in the order in which
  // it was asked for: an earlier save that is still being written never replaces a later one.
  // Saves asked for while an earlier one waits for the writer are written once, as the latest
  // of them; each future then answers for that write.
  async::Future<bool> save_state_in_background(const AppState& state);
  // The same for a caller that does not wait: a failure is logged, and the state held in
  // memory is saved again by the next save.
  void save_state_later(const AppState& state);
  // Returns once every save asked for so far is on disk or has failed.
  void flush();

  // The saved vault, or an empty one (with a warning when it cannot be read); never fails.
  // Safe on any thread.
  NodeVault load_vault() const;
  // Encrypts under a fresh nonce and writes vault.bin (and vault.key when a key is made);
  // throws when a file cannot be written, leaving the old files whole.
  void save_vault(const NodeVault& vault);
  // The same on the store's writer thread, in order with the other saves; the future hands
  // the vault back once it is on disk, or fails as save_vault does.
  async::Future<NodeVault> save_vault_in_background(NodeVault vault);

  // The installation's client id, made once ("windows-" and a random UUID) and set in both
  // records; the state's id wins over the vault's. Writes nothing.
  std::string ensure_client_id(AppState& state, NodeVault& vault) const;

  // Today's date in UTC+8, YYYY-MM-DD.
  std::string today_cst() const;

  AppPaths paths;
  std::shared_ptr<const platform::KeyProtection> key_protection;
  util::Clock clock;

 private:
  util::SecretKey _get_or_create_key() const;
  // The key kept in the key file, or none (said in the log) when the file holds no key of ours.
  // A failure to read a plain key file is raised: a new key would lose the vault.
  std::optional<util::SecretKey> _read_key() const;
  // Writes `content` to `target` unless a save asked for after `ticket` has landed there first.
  void write_in_order(const std::filesystem::path& target, std::string_view content, std::uint64_t ticket);
  void write_state(const AppState& state, std::uint64_t ticket);
  // Queues `state` for the writer, folded into a save that still waits for it.
  void queue_state(const AppState& state, std::optional<async::Completer<bool>> waiter);
  void write_queued_state();
  void write_vault(const NodeVault& vault, std::uint64_t ticket);
  std::uint64_t next_ticket();

  // One key for the whole process, even when two threads need it at once.
  mutable std::mutex key_mutex_;
  std::mutex order_mutex_;
  std::atomic<std::uint64_t> tickets_ = 0;
  std::map<std::filesystem::path, std::uint64_t> landed_;  // under order_mutex_
  // The latest state asked for and not yet taken by the writer, with whoever waits for it.
  struct QueuedState {
    AppState state;
    std::uint64_t ticket = 0;
    std::vector<async::Completer<bool>> waiters;
  };
  std::mutex queue_mutex_;
  std::optional<QueuedState> queued_state_;  // under queue_mutex_
  QThreadPool writer_;  // last: one thread, its saves in order; waits for them on destruction
};

}  // namespace quorvane
