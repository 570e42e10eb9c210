// The built program as a user starts it: folders, log file, clean shut-down, start-up failures.
// It talks to a stand-in of the service on loopback only.

#include "quorvane/services/state_store.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/scratch_file_system.h"
#include "support/service_standin.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvane::testing;

namespace {

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest() {
    clear_proxy_environment();
    fill_demo_data(service);
  }

  fs::path temp_dir() const { return temp.path().toStdString(); }
  fs::path runtime() const { return temp_dir() / "runtime"; }

  // A copy of the install tree (executable and staged files) in a folder of the test's own.
  fs::path install_copy(bool with_icon, bool with_catalogues) {
    fs::path install = temp_dir() / "install";
    fs::create_directories(install);
    fs::path build = QUORVANE_BINARY_DIR;
    fs::copy_file(build / "Quorvane", install / "Quorvane");
    if (with_catalogues) fs::copy(build / "quorvane", install / "quorvane", fs::copy_options::recursive);
    if (with_icon) fs::copy(build / "docs", install / "docs", fs::copy_options::recursive);
    return install / "Quorvane";
  }

  void start(const fs::path& executable, const QStringList& arguments = {}) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QUORVANE_RUNTIME_ROOT", QString::fromStdString(runtime().string()));
    env.insert("QUORVANE_SERVER_OVERRIDE", QString::fromStdString(service.base_url()));
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Shut-down clears the system proxy: keep that away from the machine's own settings.
    env.insert("GSETTINGS_BACKEND", "memory");
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString(executable.string()), arguments);
    ASSERT_TRUE(process.waitForStarted()) << process.errorString().toStdString();
  }

  // Serves the program for `duration`; whether it still runs then.
  bool runs_for(std::chrono::milliseconds duration) {
    spin_until([this] { return process.state() == QProcess::NotRunning; }, duration);
    return process.state() == QProcess::Running;
  }
  // Serves the program until it ends; whether it ended within `limit`.
  bool ends_within(std::chrono::milliseconds limit) {
    return spin_until([this] { return process.state() == QProcess::NotRunning; }, limit);
  }

  QTemporaryDir temp;
  ServiceStandin service;
  QProcess process;
};

TEST_F(ProgramTest, RunsInItsRuntimeFolderAndQuitsCleanlyOnce) {
  start(install_copy(true, true));
  // The window is up once the event loop runs; a termination request then quits the
  // application the normal way, so its shut-down runs.
  ASSERT_TRUE(runs_for(1500ms)) << process.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(ends_within(10s));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 0);

  for (const char* folder : {"core", "ads/cache", "logs"}) EXPECT_TRUE(fs::is_directory(runtime() / folder)) << folder;
  std::string log = read_file(runtime() / "logs" / "quorvane.log");
  EXPECT_EQ(count(log, "[INFO] quorvane.controller: Shutting down\n"), 1) << log;
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[[A-Z]+\] quorvane[a-z_.]*: .*)");
  std::istringstream lines(log);
  for (std::string l; std::getline(lines, l);) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST_F(ProgramTest, StartsWithoutAnIcon) {
  start(install_copy(false, true));
  ASSERT_TRUE(runs_for(1500ms));
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  ASSERT_TRUE(ends_within(10s));
  EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(ProgramTest, AMissingCatalogueEndsStartUpWithCodeOneAndALoggedReport) {
  start(install_copy(true, false));
  ASSERT_TRUE(ends_within(10s));
  EXPECT_EQ(process.exitCode(), 1);
  std::string log = read_file(runtime() / "logs" / "quorvane.log");
  EXPECT_NE(log.find("[CRITICAL] quorvane.unhandled: Unhandled exception\n"), std::string::npos) << log;
  EXPECT_NE(log.find("en.json"), std::string::npos);
}

TEST_F(ProgramTest, ARuntimeFolderThatCannotHoldTheLogLeavesTheLogOnStandardError) {
  fs::create_directories(runtime() / "logs" / "quorvane.log");  // a folder where the file belongs
  start(install_copy(true, true));
  ASSERT_TRUE(runs_for(1500ms)) << process.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(ends_within(10s));
  EXPECT_EQ(process.exitCode(), 0);
  std::string errors = process.readAllStandardError().toStdString();
  EXPECT_EQ(count(errors, "Logging to standard error only."), 1) << errors;
  EXPECT_NE(errors.find("quorvane.log"), std::string::npos) << "the file that could not be opened: " << errors;
  EXPECT_EQ(count(errors, "[INFO] quorvane.controller: Shutting down\n"), 1) << errors;
}

// What stands in the runtime folder where a file or folder of the program's own belongs (a
// FIFO, a link) neither holds the start nor sends anything where it points: the log falls back
// to standard error, and the core folder and the vault key are replaced.
TEST_F(ProgramTest, LinksAndFifosInTheRuntimeFolderNeitherHoldNorRedirectIt) {
  const fs::path executable = install_copy(true, true);
  fs::copy(fs::path(QUORVANE_BINARY_DIR) / "core", executable.parent_path() / "core", fs::copy_options::recursive);
  const fs::path outside = temp_dir() / "outside";
  struct Case {
    const char* name;
    fs::path place;  // in the runtime folder
    bool fifo;       // else a link to `outside`
    bool log_on_standard_error;
  };
  for (const Case& c : {Case{"log FIFO", "logs/quorvane.log", true, true},
                        Case{"log link", "logs/quorvane.log", false, true},
                        Case{"core link", "core", false, false},
                        Case{"key FIFO", "vault.key", true, false},
                        Case{"key link", "vault.key", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime());
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(outside / "quorvane.log") << "kept\n";
    const fs::path place = runtime() / c.place;
    fs::create_directories(place.parent_path());
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(place.c_str(), 0600), 0);
    } else if (c.place == "core") {
      fs::create_directory_symlink(outside, place);
    } else {
      fs::create_symlink(outside / "quorvane.log", place);
    }

    start(executable);
    // The start-up synchronisation saves the vault, under a key of its own.
    ASSERT_TRUE(spin_until([&] { return fs::exists(runtime() / "vault.bin") || process.state() == QProcess::NotRunning; },
                           60s));
    ASSERT_TRUE(runs_for(500ms)) << process.readAllStandardError().toStdString();
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(ends_within(10s));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);

    const std::string errors = process.readAllStandardError().toStdString();
    EXPECT_EQ(count(errors, "Logging to standard error only."), c.log_on_standard_error ? 1 : 0) << errors;
    EXPECT_EQ(read_file(outside / "quorvane.log"), "kept\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "nothing written there";
    EXPECT_EQ(fs::symlink_status(runtime() / "core").type(), fs::file_type::directory);
    EXPECT_TRUE(fs::exists(runtime() / "core" / "geoip-cn.srs"));
    EXPECT_EQ(quorvane::StateStore(quorvane::build_paths(executable.parent_path(), runtime())).load_vault().nodes.size(),
              service.nodes.size());
  }
}

// A runtime folder that cannot be made cannot be held for one copy: the program says why and
// does not start.
TEST_F(ProgramTest, ARuntimeFolderThatCannotBeMadeStopsTheStartWithAMessage) {
  std::ofstream(runtime()) << "a file where the folder belongs";
  start(install_copy(true, true));
  const std::string message = "Quorvane cannot use its data folder " + runtime().string() + ": ";
  std::string errors;
  // The message stays until it is closed.
  ASSERT_TRUE(spin_until([&] {
    errors += process.readAllStandardError().toStdString();
    return errors.find(message) != std::string::npos || process.state() == QProcess::NotRunning;
  }, 60s));
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(ends_within(10s));
  errors += process.readAllStandardError().toStdString();
  EXPECT_NE(errors.find(message), std::string::npos) << errors;
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), 1);
  EXPECT_EQ(errors.find("[INFO]"), std::string::npos) << "it never ran: " << errors;
}

// A runtime folder on a full disk, holding what an earlier run left: the program starts with
// its cached nodes and keeps running; what it cannot write is logged, and no temporary file
// is left behind.
TEST_F(ProgramTest, StartsOnAFullDisk) {
  if (auto reason = ScratchFileSystem::unavailable()) GTEST_SKIP() << *reason;
  ScratchFileSystem disk(runtime(), 64 << 20);
  ASSERT_TRUE(disk.mounted());
  const fs::path executable = install_copy(true, true);
  {
    quorvane::StateStore store(quorvane::build_paths(executable.parent_path(), runtime()));
    quorvane::NodeVault vault;
    vault.nodes = {{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#cached"}, {"country_code", "JP"}}};
    store.save_vault(vault);
    // The synchronisation fails here (its vault cannot be written); the update check then asks
    // the last known server, which is the stand-in, not a built-in one.
    quorvane::AppState state;
    state.sync_status.last_known_current_server = service.base_url();
    ASSERT_TRUE(store.save_state(state));
  }
  disk.fill();

  start(executable);
  ASSERT_TRUE(runs_for(3000ms)) << process.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(ends_within(10s));
  EXPECT_EQ(process.exitCode(), 0);
  const std::string errors = process.readAllStandardError().toStdString();
  EXPECT_NE(errors.find("[WARNING] quorvane.services.state_store: Failed to save state: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("[CRITICAL]"), std::string::npos) << errors;
  EXPECT_TRUE(temporary_files(runtime()).empty());
}

}  // namespace
