#include "quorvane/services/state_store.h"

#include "support/fake_key_protection.h"
#include "support/log_capture.h"
#include "quorvane/platform/files.h"
#include "quorvane/util/aes_gcm.h"
#include "quorvane/util/atomic_file.h"
#include "quorvane/util/file_read.h"
#include "quorvane/util/json_writer.h"

#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

using namespace quorvane;
namespace fs = std::filesystem;

namespace {

// What a first run writes: every field at its default, indented by two, one final line feed.
constexpr std::string_view kDefaultStateFile = R"({
  "language": "en",
  "client_id": "",
  "selected_node_fingerprint": "",
  "route_mode": "rules",
  "proxy_mode": "proxy",
  "today_sync_completed": false,
  "sync_status": {
    "last_successful_sync_at": null,
    "last_successful_sync_date": null,
    "last_known_current_server": "",
    "last_known_spare_server": ""
  },
  "use_local_preferred_ip": false,
  "allow_manual_address_edit": false,
  "sync_with_server_address": true,
  "auto_test_latency_after_sync": true,
  "close_to_tray_on_close": true,
  "local_preferred_result": {
    "entries": [],
    "by_country": {},
    "address_meta": {},
    "last_updated": null
  },
  "manual_address_overrides": {},
  "node_latency_cache": {},
  "last_ruleset_update_date": null,
  "usage_last_check_slot": null,
  "usage_resync_date": null,
  "usage_resync_count": 0,
  "ads_state": {
    "rotation_index": 0,
    "items": [],
    "last_refreshed_at": null
  }
}
)";

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

[[maybe_unused]] fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// The file contents of a folder, by name (folders as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = entry.is_directory() ? "<dir>" : util::read_whole_file(entry.path());
  }
  return files;
}

NodeVault sample_vault() {
  NodeVault vault;
  vault.client_id = "windows-1";
  vault.generated_at = "2024-05-01T09:30:05+08:00";
  vault.nodes.push_back(nlohmann::ordered_json::parse(R"({"config": "vless://u@h:443", "index": 1, "name": "東京"})"));
  vault.account_info = nlohmann::ordered_json::parse(R"({"account_id": "acc"})");
  return vault;
}

class StateStoreTest : public ::testing::Test {
 protected:
  StateStoreTest() : paths(build_paths(root() / "install", root() / "runtime")) {}

  fs::path root() const { return fs::path(dir.path().toStdString()); }

  StateStore make_store(std::shared_ptr<const platform::KeyProtection> protection = platform::host_key_protection()) {
    return StateStore(paths, std::move(protection), [this] { return now; });
  }

  std::string read(const fs::path& path) const { return util::read_whole_file(path); }

  QTemporaryDir dir;
  AppPaths paths;
  QDateTime now{QDate(2024, 5, 1), QTime(4, 0), Qt::UTC};  // 2024-05-01 12:00 in UTC+8
  quorvane::testing::LogCapture log_capture;
};

TEST_F(StateStoreTest, FirstRunCreatesOnlyTheRuntimeFolders) {
  StateStore store = make_store();
  EXPECT_EQ(store.load_state(), AppState{});
  EXPECT_EQ(store.load_vault(), NodeVault::empty());
  EXPECT_EQ(snapshot(paths.runtime_root),
            (std::map<std::string, std::string>{{"ads", "<dir>"}, {"core", "<dir>"}, {"logs", "<dir>"}}));
#ifndef _WIN32  // file modes are POSIX's
  EXPECT_EQ(mode_of(paths.runtime_root), fs::perms::owner_all);
#endif
  EXPECT_TRUE(log_capture.lines().empty());
}

TEST_F(StateStoreTest, DefaultStateFileByteForByte) {
  StateStore store = make_store();
  store.save_state(AppState{});
  EXPECT_EQ(read(paths.state_file), platform::native_line_endings(kDefaultStateFile));  // a text file
#ifndef _WIN32  // file modes are POSIX's
  EXPECT_EQ(mode_of(paths.state_file), fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(util::temporary_path_for(paths.state_file)));
}

TEST_F(StateStoreTest, SavedStateLoadsEqualWithNonAsciiKept) {
  StateStore store = make_store();
  AppState state;
  state.language = "fa";
  state.manual_address_overrides["東京-1"] = "日本.example";
  state.sync_status.last_successful_sync_at = "2024-05-01T11:00:00+08:00";
  store.save_state(state);
  const std::string text = read(paths.state_file);
  EXPECT_NE(text.find(R"("東京-1": "日本.example")"), std::string::npos);
  const std::string end = platform::native_line_endings("}\n");
  EXPECT_TRUE(text.ends_with(end) && !text.ends_with(platform::native_line_endings("\n\n")));
  EXPECT_EQ(store.load_state(), state);
}

TEST_F(StateStoreTest, LoadRecomputesTodaysSyncFlag) {
  StateStore store = make_store();
  struct Case {
    nlohmann::ordered_json date;
    bool stored;
    bool loaded;
  };
  for (const Case& c : {Case{"2024-05-01", false, true}, Case{"2024-04-30", true, false}, Case{nullptr, true, false},
                        Case{20240501, true, false}}) {
    SCOPED_TRACE(c.date.dump());
    AppState state;
    state.sync_status.last_successful_sync_date = c.date;
    state.today_sync_completed = c.stored;
    store.save_state(state);
    EXPECT_EQ(store.load_state().today_sync_completed, c.loaded);
  }
}

TEST_F(StateStoreTest, TodayIsTakenInUtcPlus8) {
  StateStore store = make_store();
  now = QDateTime(QDate(2023, 12, 31), QTime(15, 59, 59), Qt::UTC);
  EXPECT_EQ(store.today_cst(), "2023-12-31");
  now = QDateTime(QDate(2023, 12, 31), QTime(16, 30), Qt::UTC);
  EXPECT_EQ(store.today_cst(), "2024-01-01");
}

TEST_F(StateStoreTest, FailedSaveKeepsThePreviousFileAndReachesTheCaller) {
  StateStore store = make_store();
  store.save_state(AppState{});
  fs::create_directory(util::temporary_path_for(paths.state_file));  // the temporary file cannot be made
  AppState changed;
  changed.language = "fa";
  EXPECT_THROW(store.save_state(changed), fs::filesystem_error);
  EXPECT_EQ(read(paths.state_file), platform::native_line_endings(kDefaultStateFile));  // a text file

  // A stale temporary file plays no part and is overwritten by the next save.
  fs::remove(util::temporary_path_for(paths.state_file));
  write_bytes(util::temporary_path_for(paths.state_file), "garbage");
  EXPECT_EQ(store.load_state(), AppState{});
  store.save_state(changed);
  EXPECT_EQ(store.load_state().language, "fa");
  EXPECT_FALSE(fs::exists(util::temporary_path_for(paths.state_file)));
}

TEST_F(StateStoreTest, VaultFileLayoutAndFreshNonces) {
  StateStore store = make_store();
  const NodeVault vault = sample_vault();
  store.save_vault(vault);
  const std::string first = read(paths.vault_file);
  store.save_vault(vault);
  const std::string second = read(paths.vault_file);

  const std::size_t plaintext_size = dump_json(vault.to_dict(), JsonStyle::OneLine).size();
  EXPECT_EQ(first.size(), 3 + 12 + plaintext_size + 16);
  EXPECT_TRUE(first.starts_with("QR1"));
  EXPECT_NE(first.substr(3, 12), second.substr(3, 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(store.load_vault(), vault);
  write_bytes(paths.vault_file, first);
  EXPECT_EQ(store.load_vault(), vault);

#ifndef _WIN32  // file modes are POSIX's; Windows protects the key with DPAPI instead
  const auto owner_only = fs::perms::owner_read | fs::perms::owner_write;
  EXPECT_EQ(mode_of(paths.vault_file), owner_only);
  EXPECT_EQ(mode_of(paths.key_file), owner_only);
  EXPECT_EQ(read(paths.key_file).size(), 32u);  // this host keeps the key as it is, in its private file
#endif
  EXPECT_TRUE(log_capture.lines().empty());
}

TEST_F(StateStoreTest, KeyGoesThroughTheProtectionAndIsNotCached) {
  auto protection = std::make_shared<quorvane::testing::FakeKeyProtection>();
  StateStore store = make_store(protection);
  store.save_vault(sample_vault());
  EXPECT_EQ(protection->protect_calls, 1);
  EXPECT_TRUE(read(paths.key_file).starts_with(quorvane::testing::FakeKeyProtection::MARKER));
  EXPECT_EQ(read(paths.key_file).size(), quorvane::testing::FakeKeyProtection::MARKER.size() + 32);
  EXPECT_EQ(store.load_vault(), sample_vault());
  EXPECT_EQ(store.load_vault(), sample_vault());
  EXPECT_EQ(protection->unprotect_calls, 2);
  EXPECT_EQ(protection->protect_calls, 1);
}

TEST_F(StateStoreTest, UnreadableKeyIsReplacedAndTheOldVaultReadsEmpty) {
  auto protection = std::make_shared<quorvane::testing::FakeKeyProtection>();
  StateStore store = make_store(protection);
  store.save_vault(sample_vault());
  const std::string vault_file = read(paths.vault_file);

  // Stored forms that cannot give a 32-byte key: another user's, empty, too short, too long.
  for (std::string stored : {std::string("from another user"), std::string(),
                             std::string(quorvane::testing::FakeKeyProtection::MARKER) + std::string(16, 'k'),
                             std::string(quorvane::testing::FakeKeyProtection::MARKER) + std::string(33, 'k')}) {
    SCOPED_TRACE(stored);
    write_bytes(paths.key_file, stored);
    quorvane::testing::LogCapture capture;
    EXPECT_EQ(store.load_vault(), NodeVault::empty());
    auto warnings = capture.messages("quorvane.services.state_store", "WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to unprotect existing key, regenerating: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("Failed to load vault, fallback to empty: ")) << warnings[1];
    EXPECT_EQ(read(paths.vault_file), vault_file);
    EXPECT_NE(read(paths.key_file), stored);
  }

  // With the key deleted, a load makes a new one; the next save makes the vault readable again.
  fs::remove(paths.key_file);
  EXPECT_EQ(store.load_vault(), NodeVault::empty());
  EXPECT_TRUE(fs::exists(paths.key_file));
  EXPECT_EQ(read(paths.vault_file), vault_file);
  store.save_vault(sample_vault());
  EXPECT_EQ(store.load_vault(), sample_vault());
}

TEST_F(StateStoreTest, EnsureClientId) {
  StateStore store = make_store();
  AppState state;
  NodeVault vault;
  state.client_id = "windows-state";
  vault.client_id = "windows-vault";
  EXPECT_EQ(store.ensure_client_id(state, vault), "windows-state");
  EXPECT_EQ(vault.client_id, "windows-state");

  state.client_id.clear();
  vault.client_id = "windows-vault";
  EXPECT_EQ(store.ensure_client_id(state, vault), "windows-vault");
  EXPECT_EQ(state.client_id, "windows-vault");

  AppState fresh_state;
  NodeVault fresh_vault;
  const std::string id = store.ensure_client_id(fresh_state, fresh_vault);
  EXPECT_TRUE(std::regex_match(id, std::regex("windows-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(fresh_state.client_id, id);
  EXPECT_EQ(fresh_vault.client_id, id);
  EXPECT_NE(store.ensure_client_id(*std::make_unique<AppState>(), *std::make_unique<NodeVault>()), id);
  EXPECT_FALSE(fs::exists(paths.state_file));
  EXPECT_FALSE(fs::exists(paths.vault_file));
}

// Damaged, truncated and wrong-typed files read as defaults with the warning, and the load
// leaves every file as it was.
TEST_F(StateStoreTest, DamagedStateFilesReadAsDefaults) {
  StateStore store = make_store();
  store.save_vault(sample_vault());
  std::vector<std::string> contents = {
      "", "{", "[]", "null", "42", R"("text")", "\xEF\xBB\xBF{}", "{\"language\": \"\xff\"}", "\xff\xfe{}",
      R"({"sync_status": "x"})", R"({"usage_resync_count": "many"})", R"({"node_latency_cache": {"f": null}})",
      R"({"ads_state": null})", R"({"local_preferred_result": {"address_meta": {"1.1.1.1": 5}}})",
      R"({"usage_resync_count": 99999999999999999999})", R"({"language": "en"} trailing)",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"ads_state": {"items": )" + std::string(5000, '[') + std::string(5000, ']') + "}}",
  };
  for (std::size_t cut = 1; cut < kDefaultStateFile.size() - 1; cut += 7) {
    contents.emplace_back(kDefaultStateFile.substr(0, cut));  // truncated writes of an older program
  }
  for (const auto& content : contents) {
    SCOPED_TRACE(content.substr(0, 80));
    write_bytes(paths.state_file, content);
    const auto before = snapshot(paths.runtime_root);
    quorvane::testing::LogCapture capture;
    EXPECT_EQ(store.load_state(), AppState{});
    auto warnings = capture.messages("quorvane.services.state_store", "WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to load state: ")) << warnings[0];
    EXPECT_EQ(snapshot(paths.runtime_root), before);
  }
  EXPECT_EQ(store.load_vault(), sample_vault());
}

TEST_F(StateStoreTest, DamagedVaultFilesReadAsEmpty) {
  StateStore store = make_store();
  store.save_state(AppState{});
  store.save_vault(sample_vault());
  const std::string good = read(paths.vault_file);
  const util::SecretKey key(platform::host_key_protection()->unprotect(read(paths.key_file)));
  auto sealed = [&key](std::string_view plaintext) {
    const std::string nonce(12, 'n');
    return "QR1" + nonce + util::aes_gcm_seal(key, nonce, plaintext);
  };
  auto flipped = [&good](std::size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };

  struct Case {
    std::string content;
    std::string warning;  // the text after the warning's colon, when fixed
  };
  std::vector<Case> cases = {
      {"", "Unsupported vault format"},
      {"QR", "Unsupported vault format"},
      {"QR2" + good.substr(3), "Unsupported vault format"},
      {"\xEF\xBB\xBFQR1", "Unsupported vault format"},
      {"QR1", ""},
      {"QR1" + std::string(12, 'n'), ""},
      {good.substr(0, 3 + 12 + 15), ""},
      {good.substr(0, good.size() - 1), ""},
      {good + "x", ""},
      {flipped(3), ""},                // nonce
      {flipped(20), ""},               // ciphertext
      {flipped(good.size() - 1), ""},  // tag
      {sealed("not json"), ""},
      {sealed("\xff\xfe"), ""},
      {sealed("[]"), ""},
      {sealed(R"({"nodes": null})"), ""},
      {sealed(R"({"account_info": [1, 2]})"), ""},
      {sealed(std::string(100000, '[') + std::string(100000, ']')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 40));
    write_bytes(paths.vault_file, c.content);
    const auto before = snapshot(paths.runtime_root);
    quorvane::testing::LogCapture capture;
    EXPECT_EQ(store.load_vault(), NodeVault::empty());
    auto warnings = capture.messages("quorvane.services.state_store", "WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to load vault, fallback to empty: ")) << warnings[0];
    if (!c.warning.empty()) {
      EXPECT_EQ(warnings[0], "Failed to load vault, fallback to empty: " + c.warning);
    }
    EXPECT_EQ(snapshot(paths.runtime_root), before);
  }
  EXPECT_EQ(store.load_state(), AppState{});
  write_bytes(paths.vault_file, good);
  EXPECT_EQ(store.load_vault(), sample_vault());
}

TEST(AtomicFile, CreatesFoldersReplacesAndSetsTheMode) {
  QTemporaryDir dir;
  const fs::path target = fs::path(dir.path().toStdString()) / "a" / "b" / "file.bin";
  util::write_file_atomically(target, std::string("one\0two", 7));
  EXPECT_EQ(util::read_whole_file(target), std::string("one\0two", 7));

  // A stale temporary file with a wider mode does not pass its mode on.
  write_bytes(util::temporary_path_for(target), "stale");
  fs::permissions(util::temporary_path_for(target), fs::perms::all);
  util::write_file_atomically(target, "", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(util::read_whole_file(target), "");
#ifndef _WIN32  // file modes are POSIX's
  EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_FALSE(fs::exists(util::temporary_path_for(target)));
}

}  // namespace
