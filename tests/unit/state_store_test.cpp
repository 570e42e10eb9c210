/*
 * Checks StateStore, which keeps the app state as readable JSON and the node vault as an encrypted
 * file with a separate key file, and the atomic file writes underneath. Tests build a store over a
 * temporary folder with a clock they can set, save through it, look at the bytes, modes and
 * warnings that result, then load back and compare. Damage is planted by writing files directly,
 * past the store. Where the order of threads matters, a gated key protection holds the writer
 * thread until the test opens it. The AtomicFile tests at the end use the file helpers without a
 * store.
 */
#include "quorvane/services/state_store.h"

#include "support/event_loop.h"
#include "support/fake_key_protection.h"
#include "support/log_capture.h"
#include "support/scratch_file_system.h"
#include "quorvane/util/aes_gcm.h"
#include "quorvane/platform/files.h"
#include "quorvane/util/atomic_file.h"
#include "quorvane/util/file_read.h"
#include "quorvane/util/json_writer.h"

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QTimeZone>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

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

// Writes in place and without any translation of line ends, so a test can plant exact bytes,
// damaged ones included.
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

// Gives an equal vault at each call, so tests compare a loaded one with a fresh call. The Japanese
// name takes non-ASCII text through the encryption.
NodeVault sample_vault() {
  NodeVault vault;
  vault.client_id = "windows-1";
  vault.generated_at = "2024-05-01T09:30:05+08:00";
  vault.nodes.push_back(nlohmann::ordered_json::parse(R"({"config": "vless://u@h:443", "index": 1, "name": "東京"})"));
  vault.account_info = nlohmann::ordered_json::parse(R"({"account_id": "acc"})");
  return vault;
}

// A state as years of use leave it: hundreds of measured nodes, typed addresses (one moved to
// the end by being typed again), a preferred-address result, ads, and values of odd kinds that a
// document may hold.
AppState lived_in_state() {
  // Nothing here depends on the clock or on chance: the golden file and the comparisons after
  // loading need the same state from each call.
  AppState state;
  state.language = "zh-CN";
  state.client_id = "windows-6f1f3c52-8d3e-4b8a-9a57-0123456789ab";
  state.route_mode = "global";
  state.proxy_mode = "tun";
  state.today_sync_completed = true;
  state.sync_status.last_successful_sync_at = "2024-05-01T11:00:00+08:00";
  state.sync_status.last_successful_sync_date = "2024-05-01";
  state.sync_status.last_known_current_server = "https://main.example";
  state.sync_status.last_known_spare_server = "https://spare.example";
  state.use_local_preferred_ip = true;
  state.allow_manual_address_edit = true;
  state.sync_with_server_address = false;
  state.auto_test_latency_after_sync = false;
  LocalPreferredResult& preferred = state.local_preferred_result;
  for (int i = 0; i < 12; ++i) {
    const std::string address = "104.16." + std::to_string(i) + "." + std::to_string(200 - i);
    const std::string country = i % 3 ? "US" : "HK";
    TextMap<std::string> meta;
    meta["country_code"] = country;
    meta["colo"] = i % 3 ? "SJC" : "HKG";
    TextMap<std::string> entry;
    entry["address"] = address;
    // Copies the fields before meta is moved into address_meta below; after the move there would
    // be nothing dependable to read.
    for (const auto& [name, value] : meta) entry[name] = value;
    preferred.entries.push_back(entry);
    preferred.by_country[country].push_back(address);
    preferred.address_meta[address] = std::move(meta);
  }
  preferred.last_updated = "2024-04-30T22:10:00+08:00";
  // Typed addresses are kept under the node's key, its fields joined by the unit separator.
  auto key = [](int i) {
    // Kept as a string of its own because a hex escape takes in all hex digits that follow:
    // "\x1f443" in one literal would not be the separator and then 443.
    const std::string unit = "\x1f";
    const std::string number = std::to_string(i);
    return number + unit + "uuid-" + number + unit + "443" + unit + "节点.example" + unit + "/ws" + unit + "JP";
  };
  for (int i = 1; i <= 40; ++i) state.manual_address_overrides[key(i)] = "edge-" + std::to_string(i) + ".例子.example";
  // Assigning to a present key leaves it in its place, while erasing and adding it again puts it
  // at the end. The saved file shows both orders.
  state.manual_address_overrides[key(1)] = "typed again, in place";
  state.manual_address_overrides.erase(key(2));
  state.manual_address_overrides[key(2)] = "typed after the others";
  for (int i = 0; i < 600; ++i) {
    const std::string fingerprint =
        QCryptographicHash::hash(QByteArray::number(i), QCryptographicHash::Sha256).toHex().toStdString();
    // i = 0 and i = 7 give -1, i = 1 gives 37, and i = 41 wraps round: 1517 % 1500 = 17.
    state.node_latency_cache[fingerprint] = i % 7 == 0 ? -1 : (i * 37) % 1500;
  }
  state.last_ruleset_update_date = 20240501;  // a document may hold another kind there
  state.usage_last_check_slot = "2024-05-01T03";
  state.usage_resync_date = "2024-05-01";
  state.usage_resync_count = 3;
  state.ads_state["rotation_index"] = 2;
  state.ads_state["items"] = nlohmann::ordered_json::parse(
      R"([{"id": "a1", "image_url": "https://ads.example/一.png", "title": "第一", "sort_order": 1, "display_seconds": null}])");
  state.ads_state["last_refreshed_at"] = "2024-05-01T11:00:01+08:00";
  // A field that the default ads_state lacks must survive loading and saving, with b still ahead
  // of a and the fraction and the empty object kept.
  state.ads_state["kept_from_an_older_version"] = nlohmann::ordered_json::parse(R"({"b": [1, 2.5, true], "a": {}})");
  return state;
}

class StateStoreTest : public ::testing::Test {
 protected:
  // root() reads dir, so dir must stay declared before paths: members are built in declaration
  // order.
  StateStoreTest() : paths(build_paths(root() / "install", root() / "runtime")) {}

  fs::path root() const { return fs::path(dir.path().toStdString()); }

  StateStore make_store(std::shared_ptr<const platform::KeyProtection> protection = platform::host_key_protection()) {
    // The clock reads now at each call, so a test may change the time after making the store. The
    // lambda holds the fixture, which must outlive the store.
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
  // Without a vault file there is nothing to decrypt, and the snapshot below shows that no key
  // file is made for it either.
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
  // Compared as raw bytes, so a change in field order, indentation or escaping fails here, which a
  // comparison after loading could miss.
  EXPECT_EQ(read(paths.state_file), platform::native_line_endings(kDefaultStateFile));  // a text file
#ifndef _WIN32  // file modes are POSIX's
  EXPECT_EQ(mode_of(paths.state_file), fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(quorvane::testing::temporary_files(paths.runtime_root).empty());
}

// The file of a large state is the one that earlier versions wrote, byte for byte (the golden
// was written by them), and reading it back and saving again changes no byte.
TEST_F(StateStoreTest, LargeStateFileByteForByte) {
  const fs::path golden = fs::path(QUORVANE_SOURCE_DIR) / "tests" / "golden" / "state_store" / "lived_in_state.json";
  StateStore store = make_store();
  ASSERT_TRUE(store.save_state(lived_in_state()));
  const std::string written = read(paths.state_file);
  // Without a golden the current output becomes one, but the run fails, so a new golden has to be
  // looked at before it can vouch for anything.
  if (!fs::exists(golden)) {
    fs::create_directories(golden.parent_path());
    write_bytes(golden, written);
    FAIL() << "wrote " << golden << " for review";
  }
  const std::string expected = platform::native_line_endings(read(golden));
  EXPECT_EQ(written, expected);

  write_bytes(paths.state_file, expected);
  const AppState loaded = store.load_state();
  AppState with_todays_flag = lived_in_state();
  with_todays_flag.today_sync_completed = true;  // recomputed: its date is the test's today
  EXPECT_EQ(loaded, with_todays_flag);
  ASSERT_TRUE(store.save_state(loaded));
  EXPECT_EQ(read(paths.state_file), expected);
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
  // Only a string equal to today's date gives true, whatever flag was stored. A null or a number
  // such as 20240501 counts as another day and does not make the load fail.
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
  // UTC+8 has 23:59:59 on the same day here; at 16:30 UTC it is already 00:30 on 1 January.
  now = QDateTime(QDate(2023, 12, 31), QTime(15, 59, 59), Qt::UTC);
  EXPECT_EQ(store.today_cst(), "2023-12-31");
  now = QDateTime(QDate(2023, 12, 31), QTime(16, 30), Qt::UTC);
  EXPECT_EQ(store.today_cst(), "2024-01-01");
}

TEST_F(StateStoreTest, AFailedSaveIsLoggedAndLeavesNothingBehind) {
  StateStore store = make_store();
  // A temporary file that an older version left plays no part, and stays as it was.
  const fs::path stale = paths.state_file.string() + ".tmp";
  write_bytes(stale, "garbage");
  // This obstacle works for root too, whom a read-only mode would not stop.
  fs::create_directories(paths.state_file / "in the way");  // state.json cannot be replaced
  AppState changed;
  changed.language = "fa";
  EXPECT_FALSE(store.save_state(changed));
  auto warnings = log_capture.messages("quorvane.services.state_store", "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("Failed to save state: ")) << warnings[0];
  // The planted file is the only one listed: no temporary file of the failed save remains.
  EXPECT_EQ(quorvane::testing::temporary_files(paths.runtime_root), std::vector<std::string>{"state.json.tmp"});

  // With the obstacle gone the same store saves again, so an earlier failure leaves no lasting
  // mark on it.
  fs::remove_all(paths.state_file);
  EXPECT_TRUE(store.save_state(changed));
  EXPECT_EQ(store.load_state().language, "fa");
  EXPECT_EQ(read(stale), "garbage");
}

// A save that runs on the writer thread and one made at once on the calling thread land in the
// order in which they were asked for, however the writing interleaves.
TEST_F(StateStoreTest, SavesLandInTheOrderTheyWereAskedFor) {
  // Its gate blocks the writer thread at the key protection until open(), which makes the order of
  // events below the same in each run.
  auto protection = std::make_shared<quorvane::testing::GatedKeyProtection>();
  StateStore store = make_store(protection);
  AppState earlier;
  earlier.language = "zh-CN";
  AppState later;
  later.language = "fa";

  auto vault_saved = store.save_vault_in_background(sample_vault());  // holds the writer thread at the key
  auto earlier_saved = store.save_state_in_background(earlier);        // waits behind it
  earlier.language = "de";                                             // the save took its own copy
  // Has to return while the writer is still held; if it waited for the queue, open() below would
  // not be reached and the test would hang.
  EXPECT_TRUE(store.save_state(later));
  protection->open();
  auto both = [](async::Future<NodeVault> vault, async::Future<bool> state) -> async::Task<std::pair<NodeVault, bool>> {
    NodeVault saved = co_await vault;
    co_return std::pair{saved, co_await state};
  };
  auto [vault, earlier_ok] = quorvane::testing::run_until_complete(both(std::move(vault_saved), std::move(earlier_saved)));
  EXPECT_EQ(vault, sample_vault());
  // The overtaken save still reports success, although the file holds the later state.
  EXPECT_TRUE(earlier_ok);
  EXPECT_EQ(store.load_state().language, "fa") << "the earlier save never replaces the later one";
  EXPECT_EQ(store.load_vault(), sample_vault());
  EXPECT_TRUE(quorvane::testing::temporary_files(paths.runtime_root).empty());
}

// Saves asked for while the writer is busy are written once, as the latest of them, and each
// caller that waits learns how that write went.
TEST_F(StateStoreTest, SavesWaitingForTheWriterLandAsTheLatest) {
  auto protection = std::make_shared<quorvane::testing::GatedKeyProtection>();
  StateStore store = make_store(protection);
  auto vault_saved = store.save_vault_in_background(sample_vault());  // holds the writer thread at the key
  AppState state;
  std::vector<async::Future<bool>> answers;
  state.language = "zh-CN";
  answers.push_back(store.save_state_in_background(state));
  state.language = "de";
  // Asks for a save without a future to wait on. It replaces the waiting state, and is itself
  // replaced by the next request.
  store.save_state_later(state);
  state.language = "fa";
  answers.push_back(store.save_state_in_background(state));
  EXPECT_FALSE(fs::exists(paths.state_file)) << "nothing is written while the writer is held";
  protection->open();
  auto all = [](async::Future<NodeVault> vault, std::vector<async::Future<bool>> states) -> async::Task<std::vector<bool>> {
    co_await vault;
    std::vector<bool> saved;
    for (auto& answer : states) saved.push_back(co_await answer);
    co_return saved;
  };
  // The first caller asked for zh-CN and still gets true, the result of the one write that stored
  // fa.
  EXPECT_EQ(quorvane::testing::run_until_complete(all(std::move(vault_saved), std::move(answers))),
            (std::vector<bool>{true, true}));
  EXPECT_EQ(store.load_state().language, "fa");

  store.save_state_later(lived_in_state());
  // flush() returns once the waiting save is written, so the load needs no event loop to wait for
  // it.
  store.flush();
  EXPECT_EQ(store.load_state().node_latency_cache, lived_in_state().node_latency_cache) << "on disk once flushed";
}

// A link planted under a temporary name or under a file's own name is never followed: the file
// it points at stays as it was, and nothing is read through it.
TEST_F(StateStoreTest, LinksInTheRuntimeFolderAreNeverFollowed) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  const fs::path outside = root() / "outside";
  write_bytes(outside, "{}");
  // Wider than the store's own 0600, so a change of mode made through a link would show at the
  // end.
  fs::permissions(outside, fs::perms(0644));
  StateStore store = make_store();
  for (const fs::path& target : {paths.state_file, paths.vault_file, paths.key_file}) {
    fs::create_symlink(outside, target.string() + ".tmp");
  }
  AppState state;
  state.language = "fa";
  EXPECT_TRUE(store.save_state(state));
  store.save_vault(sample_vault());
  EXPECT_EQ(read(outside), "{}");
  EXPECT_EQ(store.load_state(), state);
  EXPECT_EQ(store.load_vault(), sample_vault());

  fs::remove(paths.state_file);
  fs::create_symlink(outside, paths.state_file);
  EXPECT_EQ(store.load_state(), AppState{}) << "a linked state.json is not read";
  // An empty object might read as defaults as well, so the warning is what shows that the link was
  // refused.
  EXPECT_EQ(log_capture.messages("quorvane.services.state_store", "WARNING").size(), 1u);
  EXPECT_EQ(mode_of(outside), fs::perms(0644)) << "nor are its modes changed";
}

TEST_F(StateStoreTest, SecretsAndTheirFolderArePrivateWhenReadOrWritten) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX's";
#endif
  make_store().save_vault(sample_vault());
  make_store().save_state(AppState{});
  fs::permissions(paths.runtime_root, fs::perms(0755));
  for (const fs::path& file : {paths.state_file, paths.vault_file, paths.key_file}) fs::permissions(file, fs::perms(0644));

  StateStore store = make_store();
  // Checked before any load: making the store already narrows the folder.
  EXPECT_EQ(mode_of(paths.runtime_root), fs::perms(0700));
  EXPECT_EQ(store.load_state(), AppState{});
  EXPECT_EQ(store.load_vault(), sample_vault());
  for (const fs::path& file : {paths.state_file, paths.vault_file, paths.key_file}) {
    // The two loads were enough to narrow all three files; nothing has been saved since their
    // modes were widened.
    EXPECT_EQ(mode_of(file), fs::perms(0600)) << file;
  }
  // Written files are private whatever the umask says.
  const mode_t umask_before = ::umask(0);
  // With a umask of 0 nothing is taken off the mode asked for, so a file created with the usual
  // 0666 would show. The umask belongs to the process and is put back before the expectation.
  store.save_state(AppState{});
  ::umask(umask_before);
  EXPECT_EQ(mode_of(paths.state_file), fs::perms(0600));
}

// A full disk and a read-only folder: loading still works, a failed save leaves the old file
// whole and no temporary file behind.
TEST_F(StateStoreTest, AFullOrReadOnlyDiskKeepsTheFilesWhole) {
  if (auto reason = quorvane::testing::ScratchFileSystem::unavailable()) GTEST_SKIP() << *reason;
  for (bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    // A small file system over the runtime folder, new for each pass, so a full disk can be had
    // without filling the real one.
    quorvane::testing::ScratchFileSystem disk(paths.runtime_root, 256 * 1024);
    ASSERT_TRUE(disk.mounted());
    StateStore store = make_store();
    AppState saved;
    saved.language = "fa";
    ASSERT_TRUE(store.save_state(saved));
    store.save_vault(sample_vault());
    const std::string vault_file = read(paths.vault_file);
    read_only ? disk.make_read_only() : disk.fill();

    quorvane::testing::LogCapture capture;
    AppState changed = saved;
    changed.node_latency_cache["a node"] = 12;
    EXPECT_FALSE(store.save_state(changed));
    // A vault that cannot be written throws to its caller, while a failed state save returns false
    // and logs.
    EXPECT_THROW(store.save_vault(NodeVault{}), fs::filesystem_error);
    auto wait = [](async::Future<bool> future) -> async::Task<bool> { co_return co_await future; };
    EXPECT_FALSE(quorvane::testing::run_until_complete(wait(store.save_state_in_background(changed))));
    // One warning for the direct save and one for the background save; the vault's exception is
    // not logged. The capture began after the good saves.
    EXPECT_EQ(capture.messages("quorvane.services.state_store", "WARNING").size(), 2u);
    EXPECT_EQ(store.load_state(), saved);
    EXPECT_EQ(store.load_vault(), sample_vault());
    EXPECT_EQ(read(paths.vault_file), vault_file);
    EXPECT_TRUE(quorvane::testing::temporary_files(paths.runtime_root).empty());
  }
}

TEST_F(StateStoreTest, VaultFileLayoutAndFreshNonces) {
  StateStore store = make_store();
  const NodeVault vault = sample_vault();
  store.save_vault(vault);
  const std::string first = read(paths.vault_file);
  store.save_vault(vault);
  const std::string second = read(paths.vault_file);

  const std::size_t plaintext_size = dump_json(vault.to_dict(), JsonStyle::OneLine).size();
  // Marker, nonce, ciphertext and tag: GCM's ciphertext is as long as its plaintext, so 100 bytes
  // of JSON would give a file of 131.
  EXPECT_EQ(first.size(), 3 + 12 + plaintext_size + 16);
  EXPECT_TRUE(first.starts_with("QR1"));
  // Both saves use the same key, and a nonce used twice under one key would break GCM's
  // protection.
  EXPECT_NE(first.substr(3, 12), second.substr(3, 12));
  EXPECT_NE(first, second);
  EXPECT_EQ(store.load_vault(), vault);
  // The older file still opens after a second save, since its nonce travels in the file and the
  // key has stayed the same.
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
  // Two loads, two calls: the key is read and unprotected afresh instead of being held in the
  // store.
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
    // The load first fails on the key, writes a new one, and then cannot open the old vault with
    // it. This gives two warnings in that order.
    EXPECT_EQ(store.load_vault(), NodeVault::empty());
    auto warnings = capture.messages("quorvane.services.state_store", "WARNING");
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to unprotect existing key, regenerating: ")) << warnings[0];
    EXPECT_TRUE(warnings[1].starts_with("Failed to load vault, fallback to empty: ")) << warnings[1];
    // The vault that cannot be opened stays untouched on disk; the key file alone was replaced.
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

// A link or a FIFO where the key belongs holds no key that the store wrote: it goes like a key
// that cannot be unprotected, without being followed or waited for, and the vault is saved.
TEST_F(StateStoreTest, AKeyFileThatIsALinkOrAFifoIsReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and FIFOs do not live among files";
#else
  const fs::path outside = root() / "outside";
  // Of the very length that a key has, so a store that followed the link could accept it and give
  // no warning.
  write_bytes(outside, std::string(32, 'k'));
  StateStore store = make_store();
  for (bool link : {true, false}) {
    SCOPED_TRACE(link ? "link" : "fifo");
    // No file is there on the first pass, which fs::remove takes without an error; on the second
    // it is the key that replaced the link.
    fs::remove(paths.key_file);
    if (link) {
      fs::create_symlink(outside, paths.key_file);
    } else {
      // Opening a FIFO to read normally waits until someone opens it to write, so a store that did
      // so plainly would hang here.
      ASSERT_EQ(::mkfifo(paths.key_file.c_str(), 0600), 0);
    }
    quorvane::testing::LogCapture capture;
    store.save_vault(sample_vault());
    EXPECT_EQ(store.load_vault(), sample_vault());
    auto warnings = capture.messages("quorvane.services.state_store", "WARNING");
    // Saving replaces the key, and the load after it finds a good one, so there is one warning and
    // not two.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to unprotect existing key, regenerating: ")) << warnings[0];
    EXPECT_EQ(fs::symlink_status(paths.key_file).type(), fs::file_type::regular);
    EXPECT_EQ(read(outside), std::string(32, 'k'));
  }
#endif
}

TEST_F(StateStoreTest, EnsureClientId) {
  StateStore store = make_store();
  AppState state;
  NodeVault vault;
  state.client_id = "windows-state";
  vault.client_id = "windows-vault";
  // When both have an id and they differ, the state's wins and is copied into the vault.
  EXPECT_EQ(store.ensure_client_id(state, vault), "windows-state");
  EXPECT_EQ(vault.client_id, "windows-state");

  state.client_id.clear();
  vault.client_id = "windows-vault";
  EXPECT_EQ(store.ensure_client_id(state, vault), "windows-vault");
  EXPECT_EQ(state.client_id, "windows-vault");

  AppState fresh_state;
  NodeVault fresh_vault;
  const std::string id = store.ensure_client_id(fresh_state, fresh_vault);
  // The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_TRUE(std::regex_match(id, std::regex("windows-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_EQ(fresh_state.client_id, id);
  EXPECT_EQ(fresh_vault.client_id, id);
  // The temporaries live until the end of the full expression, long enough for the call to fill
  // them in.
  EXPECT_NE(store.ensure_client_id(*std::make_unique<AppState>(), *std::make_unique<NodeVault>()), id);
  // The id is put into the two objects; saving them is left to the caller.
  EXPECT_FALSE(fs::exists(paths.state_file));
  EXPECT_FALSE(fs::exists(paths.vault_file));
}

// Damaged, truncated and wrong-typed files read as defaults with the warning, and the load
// leaves every file as it was.
TEST_F(StateStoreTest, DamagedStateFilesReadAsDefaults) {
  StateStore store = make_store();
  store.save_vault(sample_vault());
  // Among these are a byte order mark, invalid UTF-8, wrong types deep in the document, a number
  // too large for 64 bits, marked text that must stay out of the log, and nesting deep enough to
  // exhaust the stack of a parser that recurses without limit.
  std::vector<std::string> contents = {
      "", "{", "[]", "null", "42", R"("text")", "\xEF\xBB\xBF{}", "{\"language\": \"\xff\"}", "\xff\xfe{}",
      R"({"sync_status": "x"})", R"({"usage_resync_count": "many"})", R"({"node_latency_cache": {"f": null}})",
      R"({"ads_state": null})", R"({"local_preferred_result": {"address_meta": {"1.1.1.1": 5}}})",
      R"({"usage_resync_count": 99999999999999999999})", R"({"language": "en"} trailing)",
      R"({"client_id": "windows-s3cr3t)", R"({"client_id": "windows-s3cr3t", "usage_resync_count": "s3cr3t"})",
      std::string(100000, '[') + std::string(100000, ']'),
      R"({"ads_state": {"items": )" + std::string(5000, '[') + std::string(5000, ']') + "}}",
  };
  // The text without its last line feed is already a whole document, so the cuts stop short of
  // that length and each one lacks at least the closing brace.
  for (std::size_t cut = 1; cut < kDefaultStateFile.size() - 1; cut += 7) {
    contents.emplace_back(kDefaultStateFile.substr(0, cut));  // truncated writes of an older program
  }
  for (const auto& content : contents) {
    SCOPED_TRACE(content.substr(0, 80));
    write_bytes(paths.state_file, content);
    // Taken after the damage is planted, so the comparison shows that the load neither repairs nor
    // renames the file nor adds one beside it.
    const auto before = snapshot(paths.runtime_root);
    quorvane::testing::LogCapture capture;
    EXPECT_EQ(store.load_state(), AppState{});
    auto warnings = capture.messages("quorvane.services.state_store", "WARNING");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to load state: ")) << warnings[0];
    // The warning says what is wrong, and quotes nothing of the file.
    EXPECT_EQ(warnings[0].find("s3cr3t"), std::string::npos) << warnings[0];
    // Control characters or raw bytes from the file could garble the log. The loop variable is
    // unsigned because a plain char may be negative from 0x80 on.
    for (unsigned char c : warnings[0]) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << warnings[0];
    EXPECT_EQ(snapshot(paths.runtime_root), before);
  }
  EXPECT_EQ(store.load_vault(), sample_vault());
}

TEST_F(StateStoreTest, DamagedVaultFilesReadAsEmpty) {
  StateStore store = make_store();
  store.save_state(AppState{});
  store.save_vault(sample_vault());
  const std::string good = read(paths.vault_file);
  // The store's real key, so that sealed() can make vaults that decrypt well and fail at what they
  // contain.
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
  // The ciphertext starts at byte 15, after marker and nonce, so byte 20 lies inside it. A file of
  // 3 + 12 + 15 bytes is one short of the smallest possible, which has an empty ciphertext and a
  // 16-byte tag.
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
    // One warning here, against two for an unreadable key: the key file is good and stays.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Failed to load vault, fallback to empty: ")) << warnings[0];
    if (!c.warning.empty()) {
      EXPECT_EQ(warnings[0], "Failed to load vault, fallback to empty: " + c.warning);
    }
    EXPECT_EQ(snapshot(paths.runtime_root), before);
  }
  EXPECT_EQ(store.load_state(), AppState{});
  write_bytes(paths.vault_file, good);
  // The good file still opens, so none of the failed loads replaced the key.
  EXPECT_EQ(store.load_vault(), sample_vault());
}

TEST(AtomicFile, CreatesFoldersReplacesAndSetsTheMode) {
  QTemporaryDir dir;
  const fs::path target = fs::path(dir.path().toStdString()) / "a" / "b" / "file.bin";
  // The length is given because a string built from the literal alone would end at the zero byte:
  // 3 + 1 + 3 = 7.
  util::write_file_atomically(target, std::string("one\0two", 7));
  EXPECT_EQ(util::read_whole_file(target), std::string("one\0two", 7));
  fs::permissions(target, fs::perms::all);
  // The old file's wide mode must not carry over to the one that replaces it, and empty content
  // must still give a file.
  util::write_file_atomically(target, "", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(util::read_whole_file(target), "");
#ifndef _WIN32  // file modes are POSIX's
  EXPECT_EQ(mode_of(target), fs::perms::owner_read | fs::perms::owner_write);
#endif
  EXPECT_TRUE(quorvane::testing::temporary_files(dir.path().toStdString()).empty());
}

// Writers of one file at the same moment (two copies of the program, two threads) each write a
// temporary file of their own: every write succeeds, and the file is always one of them whole.
TEST(AtomicFile, WritersAtTheSameMomentNeverShareATemporaryFile) {
  QTemporaryDir dir;
  const fs::path target = fs::path(dir.path().toStdString()) / "state.json";
  // One letter and one length for each writer, so a mixture or a cut-off file matches none of the
  // three.
  const std::string contents[] = {std::string(200000, 'a'), std::string(100000, 'b'), std::string(150000, 'c')};
  std::atomic<int> failures = 0;
  std::vector<std::thread> writers;
  for (const std::string& content : contents) {
    writers.emplace_back([&target, &content, &failures] {
      for (int i = 0; i < 30; ++i) {
        try {
          util::write_file_atomically(target, content);
        } catch (const fs::filesystem_error&) {
          // An exception that left a thread's function would end the whole program, so it is
          // counted instead.
          ++failures;
        }
      }
    });
  }
  std::vector<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    try {
      // Once the file exists its name has to stay taken while replacements come in, so on POSIX a
      // read that follows exists() must not miss it.
      if (fs::exists(target)) seen.push_back(util::read_whole_file(target));
    } catch (const fs::filesystem_error&) {
#ifndef _WIN32
      ADD_FAILURE() << "the file could not be read while it was replaced";
#endif
      // Windows refuses to open a file in the moment its replacement takes its name.
    }
  }
  // The final read has to come after the last write, so that seen holds the finished file too.
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(failures, 0);
  seen.push_back(util::read_whole_file(target));
  for (const std::string& content : seen) {
    EXPECT_TRUE(content == contents[0] || content == contents[1] || content == contents[2]) << content.size();
  }
  EXPECT_TRUE(quorvane::testing::temporary_files(dir.path().toStdString()).empty());
}

// A temporary file is always a new file: whatever lies under its name, a link included, makes
// the write fail and is left alone; a failed write removes the file it created.
TEST(AtomicFile, ANewFileIsNeverOneThatWasThere) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  write_bytes(folder / "outside", "kept");
  fs::create_symlink(folder / "outside", folder / "link");
  // Its target does not exist, so fs::exists would call the name free although a link sits there.
  fs::create_symlink(folder / "nowhere", folder / "dangling");
  for (const char* name : {"outside", "link", "dangling"}) {
    try {
      // Called directly with a name that is taken, which the unique names of the atomic writer
      // would not run into.
      platform::write_new_file_synced(folder / name, "new");
      ADD_FAILURE() << name;
    } catch (const fs::filesystem_error& error) {
      EXPECT_EQ(error.code(), std::errc::file_exists) << name;
    }
  }
  EXPECT_EQ(util::read_whole_file(folder / "outside"), "kept");
  EXPECT_FALSE(fs::exists(folder / "nowhere"));
  EXPECT_NE(util::unique_temporary_path(folder / "x"), util::unique_temporary_path(folder / "x"));
  // The temporary file lies in its target's folder, since a rename is atomic only within one file
  // system.
  EXPECT_EQ(util::unique_temporary_path(folder / "x").parent_path(), folder);
}

// Only the temporary files of our own writers go: a file of the user's that merely ends in
// ".tmp" stays, and so does a link's target.
TEST(AtomicFile, AbandonedTemporaryFilesAreRemoved) {
  QTemporaryDir dir;
  const fs::path folder = dir.path().toStdString();
  write_bytes(folder / "state.json", "{}");
  write_bytes(folder / "outside", "kept");
  // Named by unique_temporary_path, so the cleanup has to match what that helper really gives.
  write_bytes(util::unique_temporary_path(folder / "state.json"), "abandoned");
  write_bytes(util::unique_temporary_path(folder / "vault.bin"), "abandoned");
  write_bytes(folder / "notes.tmp", "kept");
  // The name fits the pattern, but a folder is not a temporary file and stays.
  fs::create_directory(folder / "folder.0123456789abcdef.tmp");
  std::vector<std::string> kept{"folder.0123456789abcdef.tmp", "notes.tmp", "outside", "state.json"};
#ifndef _WIN32  // symbolic links need a privilege on Windows
  fs::create_symlink(folder / "outside", folder / "link.0123456789abcdef.tmp");
  // Position 1 keeps the list sorted, between folder and notes, as the comparison with the sorted
  // names needs.
  kept.insert(kept.begin() + 1, "link.0123456789abcdef.tmp");
#endif
  util::remove_abandoned_temporary_files(folder);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, kept);
  util::remove_abandoned_temporary_files(folder / "missing");  // nothing to do, no failure
}

}  // namespace
