// How long the program takes from its start to its first frame with 0, 100 and 1,000 cached
// nodes, beside a plain Qt window of the same size, and how much private memory it holds once
// shown. Runs the built program under X (xvfb-run) with first_frame_probe preloaded; the
// service address points at a closed port of 127.0.0.1, so nothing leaves the machine.
// The cases take turns, so that a busy moment of the machine falls on all of them alike.
//
//   first_frame_bench [rounds]

#include "quorvane/paths.h"
#include "quorvane/services/state_store.h"
#include "support/loopback_listener.h"
#include "support/service_standin.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

struct Case {
  std::string name;
  std::string program;
  std::optional<int> cached_nodes;  // none: the plain window, which has no runtime folder
};

double monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

// A runtime folder as a run that synchronised today leaves it, with `count` nodes in the vault.
void prepare_runtime(const fs::path& root, int count) {
  AppPaths paths = build_paths(QUORVANE_BINARY_DIR, root);
  paths.ensure();
  StateStore store(paths);
  AppState state;
  NodeVault vault;
  store.ensure_client_id(state, vault);
  for (const auto& node : quorvane::testing::generated_nodes(count)) vault.nodes.push_back(node);
  vault.account_info = {{"account_id", "bench-account"}};
  state.sync_status.last_successful_sync_date = store.today_cst();
  store.save_state(state);
  store.save_vault(vault);
}

struct Child {
  pid_t pid = -1;
  fs::path frame_file;
};

Child start(const Case& c, const fs::path& folder, bool leave_after_frame) {
  Child child;
  child.frame_file = folder / "first-frame.txt";
  std::map<std::string, std::string> overrides{
      {"QT_QPA_PLATFORM", "xcb"},
      {"LD_PRELOAD", QUORVANE_FIRST_FRAME_PROBE},
      {"QUORVANE_FIRST_FRAME_OUT", child.frame_file.string()},
      {"QUORVANE_FIRST_FRAME_EXIT", leave_after_frame ? "1" : "0"},
      {"XDG_RUNTIME_DIR", folder.string()},
      {"QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:" + std::to_string(quorvane::testing::closed_loopback_port())},
  };
  if (c.cached_nodes) {
    overrides["QUORVANE_RUNTIME_ROOT"] = (folder / "runtime").string();
    prepare_runtime(folder / "runtime", *c.cached_nodes);
  }
  std::vector<std::string> entries;
  for (char** variable = environ; *variable; ++variable) {
    std::string entry = *variable;
    if (!overrides.contains(entry.substr(0, entry.find('=')))) entries.push_back(entry);
  }
  for (const auto& [name, value] : overrides) entries.push_back(name + "=" + value);
  entries.emplace_back();  // the start time, last
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> argv{const_cast<char*>(c.program.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char t0[96];
  std::snprintf(t0, sizeof t0, "QUORVANE_FIRST_FRAME_T0_NS=%.0f", monotonic_ns());
  envp[entries.size() - 1] = t0;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

bool frame_seen(const Child& child) { return fs::exists(child.frame_file) && fs::file_size(child.frame_file) > 0; }

double frame_ms(const Child& child) {
  std::ifstream in(child.frame_file);
  double ms = -1;
  in >> ms;
  return ms;
}

// Waits for the child's end, ending it after `limit`.
void reap(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<double> first_frame(const Case& c) {
  QTemporaryDir folder;
  Child child = start(c, folder.path().toStdString(), /*leave_after_frame=*/true);
  if (child.pid < 0) return std::nullopt;
  reap(child.pid, std::chrono::seconds(60));
  if (!frame_seen(child)) return std::nullopt;
  return frame_ms(child);
}

// Private_Clean + Private_Dirty of the shown program, in MB, a second after its first frame.
std::optional<double> private_memory_mb(const Case& c) {
  QTemporaryDir folder;
  Child child = start(c, folder.path().toStdString(), /*leave_after_frame=*/false);
  if (child.pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!frame_seen(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::optional<double> megabytes;
  std::ifstream rollup("/proc/" + std::to_string(child.pid) + "/smaps_rollup");
  std::string line;
  double kilobytes = 0;
  while (std::getline(rollup, line)) {
    std::istringstream fields(line);
    std::string name;
    double value = 0;
    fields >> name >> value;
    if (name == "Private_Clean:" || name == "Private_Dirty:") kilobytes += value;
  }
  if (frame_seen(child) && kilobytes > 0) megabytes = kilobytes / 1024.0;
  kill(child.pid, SIGTERM);
  reap(child.pid, std::chrono::seconds(10));
  return megabytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "first_frame_bench needs an X display: run it under xvfb-run -a\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string program = std::string(QUORVANE_BINARY_DIR) + "/Quorvane";
  const std::vector<Case> cases{{"plain Qt window", QUORVANE_PLAIN_WINDOW, std::nullopt},
                                {"0 cached nodes", program, 0},
                                {"100 cached nodes", program, 100},
                                {"1000 cached nodes", program, 1000}};

  std::map<std::string, std::vector<double>> frames;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      if (std::optional<double> ms = first_frame(c)) frames[c.name].push_back(*ms);
    }
  }
  std::printf("First frame from the program's start, %d rounds (ms)\n", rounds);
  std::printf("%-20s %8s %8s %8s %14s\n", "case", "median", "min", "max", "vs 0 nodes");
  const double none = median(frames["0 cached nodes"]);
  for (const Case& c : cases) {
    const std::vector<double>& values = frames[c.name];
    if (values.empty()) {
      std::printf("%-20s no frame seen\n", c.name.c_str());
      continue;
    }
    std::printf("%-20s %8.1f %8.1f %8.1f %13.2fx\n", c.name.c_str(), median(values),
                *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()),
                none > 0 ? median(values) / none : 0.0);
  }

  std::printf("\nPrivate memory a second after the first frame (MB, median of 3)\n");
  for (const Case& c : cases) {
    std::vector<double> samples;
    for (int i = 0; i < 3; ++i) {
      if (std::optional<double> mb = private_memory_mb(c)) samples.push_back(*mb);
    }
    if (samples.empty()) {
      std::printf("%-20s not measured\n", c.name.c_str());
    } else {
      std::printf("%-20s %8.1f\n", c.name.c_str(), median(samples));
    }
  }
  return 0;
}
