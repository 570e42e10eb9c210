/*
 * Loads and saves the application state as JSON, the node vault sealed with AES-GCM, and the
 * vault's key, which is stored through key_protection. State and vault saves each carry a ticket
 * and end in write_in_order, which drops a save older than the one already on disk, so saves on
 * the caller's thread and on the one-thread writer may overlap. Background state saves that pile
 * up are merged into queued_state_ and written once. A failed load is logged and answered with an
 * empty object; a failed save_state answers false, while save_vault throws.
 */
#include "quorvane/services/state_store.h"

#include "quorvane/logging_utils.h"
#include "quorvane/platform/files.h"
#include "quorvane/util/atomic_file.h"
#include "quorvane/util/json_reader.h"
#include "quorvane/util/json_writer.h"

#include <openssl/crypto.h>

#include <QUuid>

#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace quorvane {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.state_store");
  return instance;
}

// The three files hold the user's secrets: readable by the user alone where files have modes,
// in a folder that only the user may enter.
constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Looks at the name itself and follows no link, so a dangling link counts as present and is left
// to the reader to judge.
bool file_exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

std::string read_secret_file(const fs::path& path) { return platform::read_private_file(path, kOwnerOnly); }

// Wipes a copy of key material when it goes out of scope.
struct Wiped {
  // A reference, so declare a Wiped after its string: it is then destroyed first, while the bytes
  // still exist, also when an exception passes.
  std::string& bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

}  // namespace

StateStore::StateStore(AppPaths paths_, std::shared_ptr<const platform::KeyProtection> key_protection_,
                       util::Clock clock_)
    : paths(std::move(paths_)), key_protection(std::move(key_protection_)), clock(std::move(clock_)) {
  writer_.setMaxThreadCount(1);
  // A failure is only logged, so that the store can still be built.
  try {
    paths.ensure();
  } catch (const std::exception& error) {
    logger().warning("Cannot create the runtime folders: %s", error.what());
  }
  platform::restrict_folder(paths.runtime_root, fs::perms::owner_all);
}

// Writer jobs hold `this`, so they must finish before the members go; saves still queued reach the
// disk here.
StateStore::~StateStore() { flush(); }

AppState StateStore::load_state() const {
  if (!file_exists(paths.state_file)) return AppState{};
  AppState state;
  try {
    state = AppState::from_dict(util::parse_json_document(read_secret_file(paths.state_file)));
  } catch (const std::exception& error) {
    logger().warning("Failed to load state: %s", error.what());
    return AppState{};
  }
  // Worked out afresh, because the stored flag may date from an earlier day: a last sync dated
  // yesterday gives false today.
  state.today_sync_completed = state.sync_status.last_successful_sync_date == today_cst();
  return state;
}

std::uint64_t StateStore::next_ticket() { return ++tickets_; }

void StateStore::write_in_order(const fs::path& target, std::string_view content, std::uint64_t ticket) {
  // The content is written to the temporary file before the lock is taken, so savers queue only
  // for the short commit.
  util::PendingFile file(target, content, kOwnerOnly);
  std::lock_guard lock(order_mutex_);
  // A target seen for the first time starts at 0, which no ticket is below. If ticket 8 lands
  // before ticket 7, this holds 8 and the save with 7 is dropped.
  std::uint64_t& landed = landed_[target];
  if (ticket < landed) return;  // a later save is on disk already; this one is dropped with its file
  file.commit();
  // Set only after the commit went through: a failed one throws and leaves the mark as it was, so
  // it shuts out no other save.
  landed = ticket;
}

void StateStore::write_state(const AppState& state, std::uint64_t ticket) {
  const std::string text = dump_json(state.to_dict(), JsonStyle::Indented) + "\n";
  write_in_order(paths.state_file, platform::native_line_endings(text), ticket);
}

bool StateStore::save_state(const AppState& state) {
  try {
    write_state(state, next_ticket());
    return true;
  } catch (const std::exception& error) {
    logger().warning("Failed to save state: %s", error.what());
    return false;
  }
}

async::Future<bool> StateStore::save_state_in_background(const AppState& state) {
  auto [future, completer] = async::make_future<bool>();
  queue_state(state, std::move(completer));
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(future);
}

void StateStore::save_state_later(const AppState& state) { queue_state(state, std::nullopt); }

void StateStore::queue_state(const AppState& state, std::optional<async::Completer<bool>> waiter) {
  AppState snapshot = state;  // the caller goes on changing its own
  std::lock_guard lock(queue_mutex_);
  // A filled queued_state_ means that a writer job has been started and has not yet picked it up,
  // so a further save only replaces the content. Three saves in that time make one write, of the
  // third state, and answer all their waiters.
  const bool writer_asked = queued_state_.has_value();
  if (!writer_asked) queued_state_.emplace();
  queued_state_->state = std::move(snapshot);
  // A fresh ticket with each replacement, so that the merged save outranks a direct save_state
  // made since the first request.
  queued_state_->ticket = next_ticket();
  if (waiter) queued_state_->waiters.push_back(std::move(*waiter));
  // Started under the lock, which the job needs too, so it cannot see a half-filled entry.
  if (!writer_asked) writer_.start([this] { write_queued_state(); });
}

void StateStore::write_queued_state() {
  QueuedState queued;
  {
    std::lock_guard lock(queue_mutex_);
    queued = std::move(*queued_state_);
    // Emptied before the write begins: a save asked for from now on starts a job of its own. The
    // write itself runs without the lock, so callers do not wait for the disk.
    queued_state_.reset();
  }
  bool saved = true;
  try {
    write_state(queued.state, queued.ticket);
  } catch (const std::exception& error) {
    logger().warning("Failed to save state: %s", error.what());
    saved = false;
  }
  // Waiters whose state was replaced by a later one get the same answer. A write dropped for its
  // older ticket counts as saved, since a newer state is on disk.
  for (async::Completer<bool>& waiter : queued.waiters) waiter.set_value(saved);
}

void StateStore::flush() { writer_.waitForDone(); }

NodeVault StateStore::load_vault() const {
  if (!file_exists(paths.vault_file)) return NodeVault::empty();
  try {
    // When the key had to be made anew, it cannot open a vault sealed with the old one, and the
    // load ends in the empty vault below.
    const util::SecretKey key = _get_or_create_key();
    const std::string data = read_secret_file(paths.vault_file);
    if (!data.starts_with(PREFIX)) throw std::runtime_error("Unsupported vault format");
    const std::string_view rest = std::string_view(data).substr(PREFIX.size());
    // The file is prefix, nonce, then sealed data; this check gives a clear message before the
    // nonce is cut off.
    if (rest.size() < util::GCM_NONCE_SIZE) throw std::runtime_error("Vault file is truncated");
    std::string plaintext = util::aes_gcm_open(key, rest.substr(0, util::GCM_NONCE_SIZE), rest.substr(util::GCM_NONCE_SIZE));
    Wiped wiped{plaintext};
    return NodeVault::from_dict(util::parse_json_document(plaintext));
  } catch (const std::exception& error) {
    logger().warning("Failed to load vault, fallback to empty: %s", error.what());
    return NodeVault::empty();
  }
}

void StateStore::write_vault(const NodeVault& vault, std::uint64_t ticket) {
  const util::SecretKey key = _get_or_create_key();
  std::string plaintext = dump_json(vault.to_dict(), JsonStyle::OneLine);
  Wiped wiped{plaintext};
  // A new nonce for each write: using one twice with the same key would break the protection GCM
  // gives.
  const std::string nonce = util::random_bytes(util::GCM_NONCE_SIZE);
  write_in_order(paths.vault_file, std::string(PREFIX) + nonce + util::aes_gcm_seal(key, nonce, plaintext), ticket);
}

void StateStore::save_vault(const NodeVault& vault) { write_vault(vault, next_ticket()); }

async::Future<NodeVault> StateStore::save_vault_in_background(NodeVault vault) {
  // The ticket is drawn when the save is asked for, not when the job runs, so a later save_vault
  // that lands first is not overwritten. `mutable` lets the job move the vault back out to the
  // future.
  auto write = [this, vault = std::move(vault), ticket = next_ticket()]() mutable {
    write_vault(vault, ticket);
    return std::move(vault);
  };
  return async::to_thread(writer_, std::move(write));
}

util::SecretKey StateStore::_get_or_create_key() const {
  // Without the lock two threads could both find no key file and each make a key; the vault might
  // then be sealed with the one that was overwritten.
  std::lock_guard lock(key_mutex_);
  if (file_exists(paths.key_file)) {
    if (std::optional<util::SecretKey> key = _read_key()) return *key;
  }
  util::SecretKey key = util::SecretKey::random();
  // Stored before it is handed out: if the write fails this throws, and nothing is sealed with a
  // key that is not on disk.
  util::write_file_atomically(paths.key_file, key_protection->protect(key.bytes()), kOwnerOnly);
  return key;
}

// No value means that the caller replaces the key. Other read errors are not caught, so a key file
// that merely cannot be read just now is not overwritten.
std::optional<util::SecretKey> StateStore::_read_key() const {
  std::string stored;
  try {
    stored = read_secret_file(paths.key_file);
  } catch (const platform::NotAPlainFile& error) {
    // A link or a FIFO under the name is no key file that the store wrote: it goes like a key
    // that cannot be unprotected.
    logger().warning("Failed to unprotect existing key, regenerating: %s", error.what());
    return std::nullopt;
  }
  try {
    std::string unprotected = key_protection->unprotect(stored);
    Wiped wiped{unprotected};
    if (unprotected.size() != util::AES_256_KEY_SIZE) {
      throw std::runtime_error("the stored key has " + std::to_string(unprotected.size()) + " bytes, not " +
                               std::to_string(util::AES_256_KEY_SIZE));
    }
    return util::SecretKey(unprotected);
  } catch (const std::exception& error) {
    logger().warning("Failed to unprotect existing key, regenerating: %s", error.what());
    return std::nullopt;
  }
}

// The state's id wins over the vault's: "a" in the state and "b" in the vault leave "a" in both.
// Only the two objects change; saving them is up to the caller.
std::string StateStore::ensure_client_id(AppState& state, NodeVault& vault) const {
  if (!state.client_id.empty()) {
    vault.client_id = state.client_id;
  } else if (!vault.client_id.empty()) {
    state.client_id = vault.client_id;
  } else {
    state.client_id = "windows-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    vault.client_id = state.client_id;
  }
  return state.client_id;
}

std::string StateStore::today_cst() const { return util::cst_date(clock()); }

}  // namespace quorvane
