// The built executable's uninstall options against real processes: copies of a small program,
// named like the program's tools, run inside and outside a temporary install and runtime folder.

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// A process this test started; ended and reaped when it goes out of scope, unless reaped before.
class Child {
 public:
  explicit Child(const fs::path& executable) {
    const std::string path = executable.string();
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    // Ready once the new program has replaced the copy of this one.
    for (int i = 0; i < 500 && pid_ > 0; ++i) {
      std::error_code error;
      if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", error) == executable) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  Child(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

  pid_t pid() const { return pid_; }

  bool running() {
    if (reaped_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == 0) return true;
    reaped_ = true;
    return false;
  }

  // Whether the process ended by SIGKILL within a few seconds.
  bool killed() {
    for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == SIGKILL;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

class UninstallOptions : public ::testing::Test {
 protected:
  UninstallOptions() {
    for (const fs::path& folder : {runtime_root / "core", install_root / "core", install_root / "other", outside}) {
      fs::create_directories(folder);
    }
    fs::copy_file(QUORVANE_BINARY_DIR "/Quorvane", program);
    fs::permissions(program, fs::perms::owner_all);
  }

  // A copy of the sleeper program, under the name and folder given.
  fs::path tool(const fs::path& path) {
    fs::copy_file(QUORVANE_TEST_TOOLS_DIR "/sleeper", path);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }

  // Runs the copied program with `arguments`; its exit code, -1 when it did not end normally.
  int run(const QStringList& arguments) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVANE_RUNTIME_ROOT", QString::fromStdString(runtime_root.string()));
    process.setProcessEnvironment(environment);
    process.start(QString::fromStdString(program.string()), arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
  }

  QTemporaryDir base;
  fs::path root{base.path().toStdString()};
  fs::path runtime_root = root / "runtime";
  fs::path install_root = root / "install";
  fs::path outside = root / "outside";
  fs::path program = install_root / "Quorvane";
};

TEST_F(UninstallOptions, EndExactlyTheProgramsProcessesThenRemoveTheRuntimeFolder) {
  Child core_in_runtime(tool(runtime_root / "core" / "sing-box"));
  Child speed_test_in_install(tool(install_root / "core" / "cfst"));
  Child other_copy_of_program(tool(install_root / "other" / "Quorvane"));
  Child core_outside(tool(outside / "sing-box"));
  Child unrelated_in_install(tool(install_root / "core" / "helper"));
  for (Child* child : {&core_in_runtime, &speed_test_in_install, &other_copy_of_program, &core_outside, &unrelated_in_install}) {
    ASSERT_TRUE(child->running());
  }

  EXPECT_EQ(run({"--prepare-uninstall"}), 0);
  EXPECT_TRUE(core_in_runtime.killed());
  EXPECT_TRUE(speed_test_in_install.killed());
  EXPECT_TRUE(other_copy_of_program.killed());
  EXPECT_TRUE(core_outside.running());
  EXPECT_TRUE(unrelated_in_install.running());
  EXPECT_TRUE(fs::exists(runtime_root / "core" / "sing-box"));

  // Both options: only the processes are ended, the runtime folder stays.
  Child core_restarted(runtime_root / "core" / "sing-box");
  ASSERT_TRUE(core_restarted.running());
  EXPECT_EQ(run({"--resume-connect", "--cleanup-runtime", "--prepare-uninstall"}), 0);
  EXPECT_TRUE(core_restarted.killed());
  EXPECT_TRUE(fs::exists(runtime_root / "core" / "sing-box"));

  Child core_again(tool(runtime_root / "sing-box"));
  EXPECT_EQ(run({"--cleanup-runtime"}), 0);
  EXPECT_TRUE(core_again.killed());
  EXPECT_FALSE(fs::exists(runtime_root));
  EXPECT_TRUE(fs::exists(program));
  EXPECT_TRUE(core_outside.running());
  EXPECT_TRUE(unrelated_in_install.running());
}

// A newer copy renamed over a running core (as the working copy is refreshed) leaves the
// kernel naming the old file "<path> (deleted)": still the program's core.
TEST_F(UninstallOptions, ACoreWhoseFileWasReplacedIsStillEnded) {
  const fs::path core = runtime_root / "core" / "sing-box";
  Child replaced(tool(core));
  ASSERT_TRUE(replaced.running());
  fs::rename(tool(runtime_root / "core" / "sing-box.new"), core);
  std::error_code error;
  ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(replaced.pid()) + "/exe", error).string(), core.string() + " (deleted)");

  EXPECT_EQ(run({"--prepare-uninstall"}), 0);
  EXPECT_TRUE(replaced.killed());
}

}  // namespace
