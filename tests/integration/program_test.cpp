// The built program as a user starts it: folders, log file, clean shut-down, start-up failures.

#include "quorvane/services/state_store.h"
#include "support/loopback_listener.h"
#include "support/scoped_env.h"
#include "support/scratch_file_system.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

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
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Shut-down clears the system proxy: keep that away from the machine's own settings.
    env.insert("GSETTINGS_BACKEND", "memory");
    process.setProcessEnvironment(env);
    process.start(QString::fromStdString(executable.string()), arguments);
    ASSERT_TRUE(process.waitForStarted()) << process.errorString().toStdString();
  }

  // Waits until the program has logged `text` (it is then up and running its event loop).
  bool wait_for_log(const std::string& text) {
    for (int i = 0; i < 200; ++i) {
      if (read_file(runtime() / "logs" / "quorvane.log").find(text) != std::string::npos) return true;
      if (process.state() == QProcess::NotRunning) return false;
      process.waitForFinished(50);
    }
    return false;
  }

  QTemporaryDir temp;
  QProcess process;
};

TEST_F(ProgramTest, RunsInItsRuntimeFolderAndQuitsCleanlyOnce) {
  start(install_copy(true, true));
  // The window is up once the event loop runs; a termination request then quits the
  // application the normal way, so its shut-down runs.
  process.waitForFinished(1500);
  ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(10000));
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
  process.waitForFinished(1500);
  ASSERT_EQ(process.state(), QProcess::Running);
  ::kill(static_cast<pid_t>(process.processId()), SIGINT);
  ASSERT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitCode(), 0);
}

TEST_F(ProgramTest, AMissingCatalogueEndsStartUpWithCodeOneAndALoggedReport) {
  start(install_copy(true, false));
  ASSERT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitCode(), 1);
  std::string log = read_file(runtime() / "logs" / "quorvane.log");
  EXPECT_NE(log.find("[CRITICAL] quorvane.unhandled: Unhandled exception\n"), std::string::npos) << log;
  EXPECT_NE(log.find("en.json"), std::string::npos);
}

// A runtime folder on a full disk, holding what an earlier run left: the program starts with
// its cached nodes and keeps running; what it cannot write is logged, and no temporary file
// is left behind.
TEST_F(ProgramTest, StartsOnAFullDisk) {
  if (auto reason = quorvane::testing::ScratchFileSystem::unavailable()) GTEST_SKIP() << *reason;
  quorvane::testing::ScratchFileSystem disk(runtime(), 64 << 20);
  ASSERT_TRUE(disk.mounted());
  const fs::path executable = install_copy(true, true);
  {
    quorvane::StateStore store(quorvane::build_paths(executable.parent_path(), runtime()));
    quorvane::NodeVault vault;
    vault.nodes = {{{"index", 1}, {"config", "vless://u@127.0.0.1:20999?type=ws#cached"}, {"country_code", "JP"}}};
    store.save_vault(vault);
    ASSERT_TRUE(store.save_state(quorvane::AppState{}));
  }
  disk.fill();
  quorvane::testing::ScopedEnv env;
  env.set("QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:" + std::to_string(quorvane::testing::closed_loopback_port()));

  start(executable);
  process.waitForFinished(3000);
  ASSERT_EQ(process.state(), QProcess::Running) << process.readAllStandardError().toStdString();
  ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
  ASSERT_TRUE(process.waitForFinished(10000));
  EXPECT_EQ(process.exitCode(), 0);
  const std::string errors = process.readAllStandardError().toStdString();
  EXPECT_NE(errors.find("[WARNING] quorvane.services.state_store: Failed to save state: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("[CRITICAL]"), std::string::npos) << errors;
  EXPECT_TRUE(quorvane::testing::temporary_files(runtime()).empty());
}

}  // namespace
