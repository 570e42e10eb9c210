#include "quorvane/platform/linux/pkexec_elevation.h"

#include "quorvane/util/qt_text.h"

#include <QStandardPaths>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace quorvane::platform {

namespace {

// What the elevated copy needs of this session: its display, its authority file, its
// runtime and session-bus sockets.
constexpr const char* kSessionVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                             "DBUS_SESSION_BUS_ADDRESS"};

// The command name the kernel shows for a process, which changes when it executes another program.
std::string command_name(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(file, name);
  return name;
}

}  // namespace

PkexecElevation::PkexecElevation(fs::path launcher, fs::path runtime_root)
    : launcher_(std::move(launcher)), runtime_root_(std::move(runtime_root)) {}

bool PkexecElevation::is_admin() const { return ::geteuid() == 0; }

std::vector<std::string> PkexecElevation::launch_arguments(const fs::path& program,
                                                           const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{launcher_.string(), "/usr/bin/env"};
  for (const char* name : kSessionVariables) {
    if (const char* value = std::getenv(name)) argv.push_back(std::string(name) + "=" + value);
  }
  argv.push_back("QUORVANE_RUNTIME_ROOT=" + runtime_root_.string());
  if (const char* server = std::getenv("QUORVANE_SERVER_OVERRIDE")) {
    argv.push_back(std::string("QUORVANE_SERVER_OVERRIDE=") + server);
  }
  argv.push_back(program.string());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

bool PkexecElevation::start_elevated(const fs::path& program, const std::vector<std::string>& arguments) {
  if (launcher_.empty()) return false;
  std::vector<std::string> argv = launch_arguments(program, arguments);
  std::vector<char*> raw;
  for (auto& argument : argv) raw.push_back(argument.data());
  raw.push_back(nullptr);

  // The copy gets standard input, output and error, and none of this process's other files.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, launcher_.c_str(), &actions, nullptr, raw.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;

  // The launcher keeps its name while it asks for the password, and becomes env (then the
  // program) once it is allowed to go on.
  const std::string launcher_name = launcher_.filename().string().substr(0, 15);
  while (true) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (!WIFEXITED(status)) return false;
      int code = WEXITSTATUS(status);
      return code != 126 && code != 127;
    }
    if (done < 0) return false;
    std::string name = command_name(pid);
    if (!name.empty() && name != launcher_name) {
      // The copy runs on; reap it whenever it ends so that it leaves no zombie behind.
      std::thread([pid] {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
      }).detach();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::shared_ptr<Elevation> host_elevation(const fs::path& runtime_root) {
  return std::make_shared<PkexecElevation>(util::to_path(QStandardPaths::findExecutable("pkexec")), runtime_root);
}

}  // namespace quorvane::platform
