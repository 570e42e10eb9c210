// Runs the TUN-conflict search and kill for real, on the host's process table, inside a PID
// namespace of the test's own:
//   unshare --pid --fork --mount-proc --kill-child conflict_probe <folder>
// There the only processes are the ones this probe starts, so nothing else can be ended. It
// refuses to run unless it is the namespace's first process.
//
// <folder> holds copies of one small program named "sing-box", "v2rayN" and "bystander". The
// probe starts sing-box, v2rayN, sing-box and bystander in this order, ends the conflicts and
// prints one JSON object:
//   {"started": {"sing-box": [pid, pid], "v2rayN": [pid], "bystander": [pid]},
//    "terminated": [...], "failed": [...], "killed": [pids ended by SIGKILL], "bystander_alive": bool}
#include "quorvane/services/process_conflicts.h"

#include <nlohmann/json.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

extern char** environ;

namespace {

pid_t start(const std::filesystem::path& program) {
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

// Whether `pid` ended by SIGKILL within a few seconds.
bool ended_by_kill(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (getpid() != 1) {
    std::cerr << "conflict_probe runs only as the first process of its own PID namespace\n";
    return 2;
  }
  if (argc != 2) return 2;
  std::filesystem::path folder = argv[1];

  nlohmann::json started = {{"sing-box", nlohmann::json::array()},
                            {"v2rayN", nlohmann::json::array()},
                            {"bystander", nlohmann::json::array()}};
  std::vector<pid_t> conflicts;
  pid_t bystander = -1;
  for (const char* name : {"sing-box", "v2rayN", "sing-box", "bystander"}) {
    pid_t pid = start(folder / name);
    if (pid <= 0) return 3;
    started[name].push_back(pid);
    if (std::string(name) == "bystander") {
      bystander = pid;
    } else {
      conflicts.push_back(pid);
    }
  }

  auto [terminated, failed] = quorvane::ProcessConflicts().terminate_tun_conflicts(folder / "sing-box");

  nlohmann::json killed = nlohmann::json::array();
  for (pid_t pid : conflicts) {
    if (ended_by_kill(pid)) killed.push_back(pid);
  }
  int status = 0;
  bool bystander_alive = waitpid(bystander, &status, WNOHANG) == 0;
  kill(bystander, SIGKILL);
  waitpid(bystander, &status, 0);

  std::cout << nlohmann::json{{"started", started},
                              {"terminated", terminated},
                              {"failed", failed},
                              {"killed", killed},
                              {"bystander_alive", bystander_alive}}
                   .dump()
            << std::endl;
  return 0;
}
