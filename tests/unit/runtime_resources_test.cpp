#include "quorvane/services/runtime_resources.h"

#include "quorvane/constants.h"

#include "support/core_standin.h"
#include "support/log_capture.h"
#include "support/scratch_file_system.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using quorvane::RuntimeResourceManager;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

namespace {

// The file names of the two tools on this host.
const char* const kCore = quorvane::SINGBOX_EXECUTABLE.data();
const char* const kTool = quorvane::CFST_EXECUTABLE.data();

// Sets the modification time to `seconds` after the epoch (fractions allowed).
void set_mtime(const fs::path& file, double seconds) {
  auto since_epoch = std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
  fs::last_write_time(file, std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(since_epoch)));
}

// The identity of the file that a path names: a rewrite makes a new one.
std::uint64_t file_id(const fs::path& file) {
#ifdef _WIN32
  HANDLE handle = CreateFileW(file.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  EXPECT_TRUE(GetFileInformationByHandle(handle, &info)) << file;
  CloseHandle(handle);
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
#else
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0);
  return info.st_ino;
#endif
}

class RuntimeResources : public ::testing::Test {
 protected:
  QTemporaryDir folder;
  fs::path root{folder.path().toStdString()};
  RuntimeResourceManager resources{quorvane::build_paths(root / "install", root / "runtime" / "Quorvane")};
  fs::path source_core = resources.paths.source_core_dir;
  fs::path runtime_core = resources.paths.runtime_core_dir;

  void install_everything() {
    write_file(source_core / kCore, "core executable");
    fs::permissions(source_core / kCore, fs::perms(0755));
    write_file(source_core / kTool, "speed test tool");
    fs::permissions(source_core / kTool, fs::perms(0750));
    write_file(source_core / "geoip-cn.srs", "geoip");
    write_file(source_core / "geosite-cn.srs", "geosite");
    write_file(source_core / "ip.txt", "192.0.2.0/24\n");
    for (auto name : {kCore, kTool, "geoip-cn.srs", "geosite-cn.srs", "ip.txt"}) set_mtime(source_core / name, 1000.25);
  }
};

TEST_F(RuntimeResources, PathsAnswerBeforeAnyCopy) {
  EXPECT_EQ(resources.singbox_path(), runtime_core / kCore);
  EXPECT_EQ(resources.cfst_path(), runtime_core / kTool);
  EXPECT_FALSE(fs::exists(runtime_core));
}

TEST_F(RuntimeResources, FirstRunCopiesEverythingWithModeAndTimes) {
  install_everything();
  resources.ensure();
  for (auto folder : {resources.paths.runtime_root, runtime_core, resources.paths.ads_cache_dir, resources.paths.logs_dir}) {
    EXPECT_TRUE(fs::is_directory(folder)) << folder;
  }
  for (auto name : {kCore, kTool, "geoip-cn.srs", "geosite-cn.srs", "ip.txt"}) {
    EXPECT_EQ(read_file(runtime_core / name), read_file(source_core / name)) << name;
    EXPECT_EQ(fs::last_write_time(runtime_core / name), fs::last_write_time(source_core / name)) << name;
  }
#ifndef _WIN32
  EXPECT_EQ(fs::status(runtime_core / kCore).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(runtime_core / kTool).permissions(), fs::perms(0750));
#endif
  EXPECT_TRUE(quorvane::testing::temporary_files(runtime_core).empty());

  // In step now: nothing is written again.
  std::uint64_t before = file_id(runtime_core / "ip.txt");
  std::uint64_t core_before = file_id(runtime_core / kCore);
  resources.ensure();
  EXPECT_EQ(file_id(runtime_core / "ip.txt"), before);
  EXPECT_EQ(file_id(runtime_core / kCore), core_before);

  // A working copy removed by hand comes back.
  fs::remove(runtime_core / kCore);
  resources.ensure();
  EXPECT_EQ(read_file(runtime_core / kCore), "core executable");
}

// Each case puts one installed file and one working copy side by side and runs ensure.
struct KeepCase {
  const char* label;
  const char* file;
  std::string source_content;
  double source_time;
  std::string target_content;
  double target_time;
  bool copied;
};

void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.label; }

class KeepOrCopy : public RuntimeResources, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(KeepOrCopy, FollowsTheRuleOfItsKind) {
  const KeepCase& c = GetParam();
  install_everything();
  write_file(source_core / c.file, c.source_content);
  set_mtime(source_core / c.file, c.source_time);
  write_file(runtime_core / c.file, c.target_content);
  set_mtime(runtime_core / c.file, c.target_time);
  auto kept_time = fs::last_write_time(runtime_core / c.file);
  resources.ensure();
  EXPECT_EQ(read_file(runtime_core / c.file), c.copied ? c.source_content : c.target_content);
  EXPECT_EQ(fs::last_write_time(runtime_core / c.file), c.copied ? fs::last_write_time(source_core / c.file) : kept_time);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeepOrCopy,
    ::testing::Values(
        // Plain data: equal sizes and not older in whole seconds keeps the copy.
        KeepCase{"DataOlderSecond", "ip.txt", "aaaa", 11.0, "bbbb", 10.9, true},
        KeepCase{"DataSameSecondNewerSource", "ip.txt", "aaaa", 11.9, "bbbb", 11.0, false},
        KeepCase{"DataSameSecondNewerTarget", "ip.txt", "aaaa", 11.0, "bbbb", 11.9, false},
        KeepCase{"DataNewerTargetOtherContent", "ip.txt", "aaaa", 11.0, "bbbb", 500.0, false},
        KeepCase{"DataNewerTargetOtherSize", "ip.txt", "aaaa", 11.0, "bbbbbb", 500.0, true},
        // Rule sets: a newer working copy (a download) stays whatever its size.
        KeepCase{"RuleSetNewerOtherSize", "geoip-cn.srs", "shipped", 11.0, "downloaded later", 500.0, false},
        KeepCase{"RuleSetOlderSameSize", "geosite-cn.srs", "shipped", 500.0, "oldcopy", 11.0, true},
        KeepCase{"RuleSetOlderOtherSize", "geosite-cn.srs", "shipped", 500.0, "old", 11.0, true},
        KeepCase{"RuleSetSameSecondOtherSize", "geoip-cn.srs", "shipped", 11.2, "other size", 11.7, true},
        // Executables: only an identical copy stays, however new a planted file looks.
        KeepCase{"ExecutablePlantedSameSizeNewer", kCore, "genuine", 11.0, "planted", 500.0, true},
        KeepCase{"ExecutableIdenticalButOlder", kCore, "genuine", 500.0, "genuine", 11.0, false},
        KeepCase{"ToolPlantedSameSizeNewer", kTool, "genuine", 11.0, "planted", 500.0, true}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(RuntimeResources, MissingInstalledFilesAreReportedExceptTheSpeedTestTool) {
  install_everything();
  fs::remove(source_core / "ip.txt");
  fs::remove(source_core / kTool);
  write_file(source_core / kTool, "speed test tool");
  quorvane::testing::LogCapture log;
  resources.ensure();
  auto warnings = log.messages("quorvane.services.runtime_resources", "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "Runtime resource missing: " + (source_core / "ip.txt").string());
  EXPECT_TRUE(fs::exists(runtime_core / kTool));  // treated after the missing file

  fs::remove(source_core / kTool);
  fs::remove(runtime_core / kTool);
  quorvane::testing::LogCapture quiet;
  fs::remove(source_core / kCore);
  resources.ensure();
  auto later = quiet.messages("quorvane.services.runtime_resources", "WARNING");
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0], "Runtime resource missing: " + (source_core / kCore).string());
  EXPECT_FALSE(fs::exists(resources.cfst_path()));
}

TEST_F(RuntimeResources, FileSystemFailureStopsEnsure) {
  install_everything();
  // A folder where the working copy of the core belongs cannot be replaced by a file.
  fs::create_directories(runtime_core / kCore / "inside");
  EXPECT_THROW(resources.ensure(), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(runtime_core / "geoip-cn.srs"));
  EXPECT_TRUE(quorvane::testing::temporary_files(runtime_core).empty());
}

// Links and FIFOs in the runtime core folder, or in its place, are never followed or read:
// the copies land in a real folder as plain files, and what the links point at stays as it was.
TEST_F(RuntimeResources, LinksAndFifosInTheCoreFolderAreReplaced) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and FIFOs do not live among files";
#else
  install_everything();
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  write_file(elsewhere / kCore, "core executable");  // the genuine content, through a link
  fs::create_directories(runtime_core.parent_path());
  fs::create_directory_symlink(elsewhere, runtime_core);

  resources.ensure();
  ASSERT_EQ(fs::symlink_status(runtime_core).type(), fs::file_type::directory);
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  EXPECT_EQ(read_file(elsewhere / kCore), "core executable");

  fs::remove(runtime_core / kCore);
  fs::create_symlink(elsewhere / kCore, runtime_core / kCore);
  fs::remove(runtime_core / "geoip-cn.srs");
  ASSERT_EQ(::mkfifo((runtime_core / "geoip-cn.srs").c_str(), 0600), 0);
  resources.ensure();
  for (const char* name : {kCore, "geoip-cn.srs"}) {
    EXPECT_EQ(fs::symlink_status(runtime_core / name).type(), fs::file_type::regular) << name;
  }
  EXPECT_EQ(read_file(runtime_core / "geoip-cn.srs"), "geoip");
  EXPECT_TRUE(fs::exists(elsewhere / kCore));
#endif
}

// Every core start refreshes the working copy on a worker of its own: starts at the same
// moment each copy through a temporary file of their own, and the working copy is never torn.
TEST_F(RuntimeResources, RefreshesAtTheSameMomentNeverTearTheCopy) {
  install_everything();
  for (int round = 0; round < 8; ++round) {
    const std::string core(std::size_t{4} << 20, static_cast<char>('a' + round));
    write_file(source_core / kCore, core);
    std::atomic<int> failures = 0;
    std::vector<std::thread> starts;
    for (int i = 0; i < 3; ++i) {
      starts.emplace_back([this, &failures] {
        try {
          resources.ensure();
        } catch (const std::exception&) {
          ++failures;
        }
      });
    }
    for (std::thread& start : starts) start.join();
    EXPECT_EQ(failures, 0) << "round " << round;
    EXPECT_TRUE(read_file(runtime_core / kCore) == core) << "round " << round;
  }
  EXPECT_TRUE(quorvane::testing::temporary_files(runtime_core).empty());
}

}  // namespace
