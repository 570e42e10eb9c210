#pragma once

// The one reader and writer of the runtime folder's state.json, vault.bin and vault.key.

#include "quorvane/models.h"
#include "quorvane/paths.h"
#include "quorvane/platform/key_protection.h"
#include "quorvane/util/aes_gcm.h"
#include "quorvane/util/time.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorvane {

class StateStore {
 public:
  // The magic at the head of vault.bin.
  static constexpr std::string_view PREFIX = "QR1";

  // Creates the runtime folders.
  explicit StateStore(AppPaths paths,
                      std::shared_ptr<const platform::KeyProtection> key_protection = platform::host_key_protection(),
                      util::Clock clock = util::system_now);

  // The saved state, or defaults (with a warning when the file cannot be read); never fails.
  // today_sync_completed is recomputed from the last successful sync date.
  AppState load_state() const;
  // Throws when the file cannot be written; the old file then stays whole.
  void save_state(const AppState& state) const;

  // The saved vault, or an empty one (with a warning when it cannot be read); never fails.
  NodeVault load_vault() const;
  // Encrypts under a fresh nonce; throws when a file cannot be written.
  void save_vault(const NodeVault& vault) const;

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
};

}  // namespace quorvane
