// Copies of the built program on one runtime folder: one runs; a second one says that the
// program is already running and leaves without writing anything; a copy on its way out hands
// the folder over, and one that died leaves it free.

#include "quorvane/i18n.h"
#include "quorvane/paths.h"
#include "quorvane/services/state_store.h"
#include "support/api_testing.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/service_standin.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

// One started copy of the program and everything it wrote on standard error.
class Copy {
 public:
  Copy(const fs::path& executable, const QProcessEnvironment& environment, const QStringList& arguments = {}) {
    process_.setProcessEnvironment(environment);
    QObject::connect(&process_, &QProcess::readyReadStandardError,
                     [this] { error_output_ += process_.readAllStandardError().toStdString(); });
    process_.start(QString::fromStdString(executable.string()), arguments);
  }
  Copy(const Copy&) = delete;
  ~Copy() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(10000);
  }

  bool running() const { return process_.state() != QProcess::NotRunning; }
  void signal(int number) { ::kill(static_cast<pid_t>(process_.processId()), number); }
  // Whether it ended by itself with code 0 within `limit`.
  bool ends_cleanly(std::chrono::milliseconds limit = 30s) {
    return spin_until([this] { return !running(); }, limit) && process_.exitStatus() == QProcess::NormalExit &&
           process_.exitCode() == 0;
  }
  bool wrote(const std::string& text) const { return error_output_.find(text) != std::string::npos; }
  // A copy writes log lines only once it has the runtime folder: its log is set up after that.
  bool logs() const { return std::regex_search(error_output_, std::regex(R"(\[(INFO|WARNING|ERROR)\] quorvane)")); }
  const std::string& error_output() const { return error_output_; }

 private:
  QProcess process_;
  std::string error_output_;
};

class ProgramCopiesTest : public ::testing::Test {
 protected:
  ProgramCopiesTest() {
    clear_proxy_environment();
    fill_demo_data(service);
    fs::path build = QUORVANE_BINARY_DIR;
    fs::create_directories(install);
    fs::copy_file(build / "Quorvane", program);
    fs::copy(build / "quorvane", install / "quorvane", fs::copy_options::recursive);
    environment.insert("QUORVANE_RUNTIME_ROOT", QString::fromStdString(runtime.string()));
    environment.insert("QUORVANE_SERVER_OVERRIDE", QString::fromStdString(service.base_url()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("LANGUAGE", "en");
    // Shut-down clears the system proxy: keep that away from the machine's own settings.
    environment.insert("GSETTINGS_BACKEND", "memory");
    already_running = LanguageManager(install / "quorvane" / "assets" / "i18n").load("en").gettext("app.already_running");
  }

  Copy start() { return Copy(program, environment); }

  QTemporaryDir temp;
  fs::path install = fs::path(temp.path().toStdString()) / "install";
  fs::path program = install / "Quorvane";
  fs::path runtime = fs::path(temp.path().toStdString()) / "runtime";
  ServiceStandin service;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  std::string already_running;
};

TEST_F(ProgramCopiesTest, OfTwoStartedTogetherOneRunsAndTheOtherSaysSoAndWritesNothing) {
  AppPaths paths = build_paths(install, runtime);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const fs::path& file : {paths.state_file, paths.vault_file, paths.key_file}) fs::remove(file);
    Copy first = start();
    Copy second = start();
    ASSERT_TRUE(spin_until([&] { return first.wrote(already_running) || second.wrote(already_running); }, 90s))
        << first.error_output() << second.error_output();
    Copy& refused = first.wrote(already_running) ? first : second;
    Copy& running = &refused == &first ? second : first;
    EXPECT_FALSE(running.wrote(already_running));
    EXPECT_FALSE(refused.logs()) << "it never set up its log: " << refused.error_output();
    ASSERT_TRUE(refused.running()) << "the message stays until it is closed";
    refused.signal(SIGTERM);
    EXPECT_TRUE(refused.ends_cleanly());

    // The copy that runs synchronises and keeps what it got.
    ASSERT_TRUE(spin_until([&] { return fs::exists(paths.vault_file); }, 60s)) << running.error_output();
    EXPECT_TRUE(running.running());
    running.signal(SIGTERM);
    EXPECT_TRUE(running.ends_cleanly()) << running.error_output();
    LogCapture log;
    EXPECT_EQ(StateStore(paths).load_vault().nodes.size(), service.nodes.size());
    EXPECT_TRUE(log.matching("[WARNING]").empty()) << log.lines()[0];
  }
}

TEST_F(ProgramCopiesTest, AnElevatedRestartIsHandedTheFolderAndADeadCopyLeavesItFree) {
  Copy first = start();
  ASSERT_TRUE(spin_until([&] { return first.logs(); }, 60s)) << first.error_output();
  // An elevated restart starts while the copy before it quits: it waits for that copy.
  Copy second(program, environment, {"--resume-connect"});
  spin_for(500ms);
  first.signal(SIGTERM);
  EXPECT_TRUE(first.ends_cleanly());
  ASSERT_TRUE(spin_until([&] { return second.logs() || !second.running(); }, 60s));
  EXPECT_TRUE(second.running()) << second.error_output();
  EXPECT_FALSE(second.wrote(already_running));

  // A copy that is killed holds nothing any more; the next one takes the folder.
  second.signal(SIGKILL);
  ASSERT_TRUE(spin_until([&] { return !second.running(); }));
  Copy third = start();
  ASSERT_TRUE(spin_until([&] { return third.logs() || !third.running(); }, 60s));
  EXPECT_TRUE(third.running()) << third.error_output();
  EXPECT_FALSE(third.wrote(already_running));

  // The uninstall options run whatever copy has the folder: this one is ended, the folder goes.
  Copy cleanup(program, environment, {"--cleanup-runtime"});
  EXPECT_TRUE(cleanup.ends_cleanly(60s)) << cleanup.error_output();
  EXPECT_TRUE(spin_until([&] { return !third.running(); }));
  EXPECT_FALSE(fs::exists(runtime));
}

// A copy started while another one is on its way out waits for it and takes over; one started
// while the other simply runs says so (and does not wait: see the instance lock's tests).
TEST_F(ProgramCopiesTest, ACopyStartedWhileAnotherQuitsTakesOver) {
  // The shut-down asks gsettings about the system proxy: this one holds it there while told to.
  const fs::path tools = fs::path(temp.path().toStdString()) / "tools";
  const fs::path hold = tools / "hold";
  const fs::path held = tools / "held";
  fs::create_directories(tools);
  std::ofstream(tools / "gsettings") << "#!/bin/sh\n"
                                      << "[ -e '" << hold.string() << "' ] || exit 0\n"
                                      << "touch '" << held.string() << "'\n"
                                      << "while [ -e '" << hold.string() << "' ]; do sleep 0.05; done\n";
  fs::permissions(tools / "gsettings", fs::perms::owner_all);
  environment.insert("PATH", QString::fromStdString(tools.string()) + ":" + environment.value("PATH"));

  Copy first = start();
  ASSERT_TRUE(spin_until([&] { return first.logs(); }, 60s)) << first.error_output();
  Copy refused = start();
  ASSERT_TRUE(spin_until([&] { return refused.wrote(already_running); }, 60s)) << refused.error_output();
  refused.signal(SIGTERM);
  EXPECT_TRUE(refused.ends_cleanly());

  std::ofstream(hold).flush();
  first.signal(SIGTERM);
  ASSERT_TRUE(spin_until([&] { return fs::exists(held); }, 60s)) << first.error_output();
  Copy next = start();
  spin_for(1s);  // time for it to find the folder taken
  fs::remove(hold);
  EXPECT_TRUE(first.ends_cleanly());
  ASSERT_TRUE(spin_until([&] { return next.logs() || next.wrote(already_running) || !next.running(); }, 60s));
  EXPECT_FALSE(next.wrote(already_running));
  EXPECT_TRUE(next.running()) << next.error_output();
  EXPECT_FALSE(fs::exists(runtime / "quorvane.quitting")) << "the mark goes with the copy that left it";
}

}  // namespace
