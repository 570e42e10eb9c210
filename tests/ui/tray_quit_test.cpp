// Quitting with a real system tray. Under Xvfb with a window manager (openbox) and a tray
// (trayer), started here, the program runs with its window shown, its icon in the tray and
// close-to-tray on, and every quit request ends it, run after run: the termination signal of a
// logout, and the controller's exit request (here: a required update declined).

#include "support/event_loop.h"
#include "support/service_standin.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

using namespace quorvane::testing;
using namespace std::chrono_literals;

namespace {

constexpr int RUNS_PER_REQUEST = 5;

std::string read_text(const QString& file) {
  std::ifstream in(file.toStdString(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An X display of its own with openbox and trayer on it, for the whole suite.
class Desktop {
 public:
  Desktop() {
    // Xvfb picks a free display itself and writes its number to descriptor 3.
    const QString number_file = dir_.filePath("display");
    start(xvfb_, "bash", {"-c", "exec Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>\"$0\"", number_file});
    if (!spin_until([&] { return !read_text(number_file).empty(); })) return;
    display_ = ":" + QString::fromStdString(read_text(number_file)).trimmed();
    start(openbox_, "openbox", {});
    start(trayer_, "trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "28"});
    ready_ = spin_until([&] { return tree().contains("(\"panel\" \"trayer\")"); });
  }
  ~Desktop() {
    for (QProcess* process : {&trayer_, &openbox_, &xvfb_}) {
      process->terminate();
      if (!process->waitForFinished(5000)) process->kill();
      process->waitForFinished();
    }
  }

  bool ready() const { return ready_; }
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display_);
    env.insert("HOME", dir_.path());
    env.insert("QT_QPA_PLATFORM", "xcb");
    return env;
  }
  // The display's window tree.
  QString tree() const { return run("xwininfo", {"-root", "-tree"}); }
  QString run(const QString& program, const QStringList& arguments) const {
    QProcess tool;
    tool.setProcessEnvironment(environment());
    tool.start(program, arguments);
    tool.waitForFinished(10000);
    return QString::fromUtf8(tool.readAllStandardOutput());
  }

 private:
  void start(QProcess& process, const QString& program, const QStringList& arguments) {
    process.setProcessEnvironment(environment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    process.waitForStarted();
  }

  QTemporaryDir dir_;
  QString display_;
  QProcess xvfb_, openbox_, trayer_;
  bool ready_ = false;
};

// Whether a window of the program sits in the tray's panel.
bool icon_in_tray(const QString& tree) {
  const QStringList lines = tree.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    if (!lines[i].contains("(\"panel\" \"trayer\")")) continue;
    const qsizetype indent = lines[i].indexOf(QRegularExpression("\\S"));
    for (qsizetype j = i + 1; j < lines.size() && lines[j].indexOf(QRegularExpression("\\S")) > indent; ++j) {
      if (lines[j].contains("(\"Quorvane\" \"Quorvane\")")) return true;
    }
  }
  return false;
}

class TrayQuitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { desktop = new Desktop(); }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(desktop->ready()) << "Xvfb, openbox and trayer are needed (scripts/deps.sh)"; }

  // Starts the program against `service` in a fresh runtime folder and waits until its window
  // is shown, its icon is in the tray and its start-up synchronisation has reached the service.
  void start_program(ServiceStandin& service, QProcess& program, const QTemporaryDir& runtime) {
    QProcessEnvironment env = desktop->environment();
    env.insert("QUORVANE_RUNTIME_ROOT", runtime.path());
    env.insert("QUORVANE_SERVER_OVERRIDE", QString::fromStdString(service.base_url()));
    env.insert("GSETTINGS_BACKEND", "memory");
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.setStandardOutputFile(runtime.filePath("output.txt"));
    program.start(QUORVANE_BINARY_DIR "/Quorvane", {});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(spin_until(
        [&] {
          const QString tree = desktop->tree();
          return icon_in_tray(tree) && tree.contains("968x636") && !service.requests_to("/api/nodes/request").empty();
        },
        60s))
        << read_text(runtime.filePath("output.txt"));
  }

  // Whether the program ends by itself, with code 0; ends it otherwise.
  static bool ends_cleanly(QProcess& program, const QTemporaryDir& runtime) {
    const bool ended = spin_until([&] { return program.state() == QProcess::NotRunning; }, 30s);
    if (!ended) {
      program.kill();
      program.waitForFinished();
      ADD_FAILURE() << "the program kept running after the quit request\n" << read_text(runtime.filePath("output.txt"));
      return false;
    }
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0) << read_text(runtime.filePath("output.txt"));
    return program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0;
  }

  static Desktop* desktop;
};

Desktop* TrayQuitTest::desktop = nullptr;

TEST_F(TrayQuitTest, ATerminationSignalEndsTheProgram) {
  for (int run = 1; run <= RUNS_PER_REQUEST; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ServiceStandin service;
    fill_demo_data(service, {});
    QTemporaryDir runtime;
    QProcess program;
    ASSERT_NO_FATAL_FAILURE(start_program(service, program, runtime));
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(ends_cleanly(program, runtime));
  }
}

TEST_F(TrayQuitTest, DecliningARequiredUpdateEndsTheProgram) {
  for (int run = 1; run <= RUNS_PER_REQUEST; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    ServiceStandin service;
    fill_demo_data(service, {});
    service.offer_update("9.0", QByteArray(1000, 'q'));
    service.version["required"] = true;
    QTemporaryDir runtime;
    QProcess program;
    ASSERT_NO_FATAL_FAILURE(start_program(service, program, runtime));
    // Escape closes the offer, and closing a required offer asks the program to end. The key
    // goes to the offer's window itself, whatever has the focus, as long as the offer shows.
    const QStringList shown_offer{"search", "--onlyvisible", "--name", "^Update available$"};
    ASSERT_TRUE(spin_until([&] { return !desktop->run("xdotool", shown_offer).isEmpty(); }, 30s))
        << read_text(runtime.filePath("output.txt"));
    spin_until(
        [&] {
          const QString offer = desktop->run("xdotool", shown_offer).trimmed();
          if (offer.isEmpty()) return true;
          desktop->run("xdotool", {"key", "--window", offer.section('\n', 0, 0), "Escape"});
          // xdotool presses a focused window's keys through XTEST and gives up when the window
          // goes between press and release: a key left down would repeat into the next run.
          desktop->run("xdotool", {"keyup", "Escape"});
          return false;
        },
        30s);
    ASSERT_TRUE(ends_cleanly(program, runtime));
  }
}

}  // namespace
