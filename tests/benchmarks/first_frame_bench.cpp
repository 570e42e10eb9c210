// How long the program takes from its start to its first frame, and to its first frame that
// shows the cached nodes' cards, with 0, 100, 1,000 and 10,000 cached nodes (each measured, its
// value in the latency cache), beside a plain Qt window of the same size; and how much memory it
// holds once the cards are shown. Runs the built program under X (xvfb-run) with
// first_frame_probe preloaded; the service address points at a closed port of 127.0.0.1, so
// nothing leaves the machine. The cases take turns, so that a busy moment of the machine falls
// on all of them alike. Given another build of the program, its runs take turns with these.
//
//   first_frame_bench [rounds] [other program to compare, e.g. an older build's Quorvane]

#include "quorvane/paths.h"
#include "quorvane/services/node_parser.h"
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
#include <utility>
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

// A runtime folder as a run that synchronised today leaves it, with `count` nodes in the vault,
// each measured.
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
  std::int64_t latency = 40;
  for (const NodeRecord& node : parse_node_payload(vault.nodes)) {
    state.node_latency_cache[node.fingerprint] = latency++ % 900;
    if (state.selected_node_fingerprint.empty()) state.selected_node_fingerprint = node.fingerprint;
  }
  store.save_state(state);
  store.save_vault(vault);
}

// The runtime folder of each node count, made once and copied for each start.
const fs::path& runtime_template(int count) {
  static QTemporaryDir folder;
  static std::map<int, fs::path> made;
  auto found = made.find(count);
  if (found != made.end()) return found->second;
  fs::path root = fs::path(folder.path().toStdString()) / std::to_string(count);
  prepare_runtime(root, count);
  return made[count] = root;
}

struct Child {
  pid_t pid = -1;
  fs::path frame_file;
};

// `leave`: "1" after the first frame, "cards" after the first frame with cards, "0" never.
Child start(const Case& c, const fs::path& folder, const char* leave) {
  Child child;
  child.frame_file = folder / "first-frame.txt";
  std::map<std::string, std::string> overrides{
      {"QT_QPA_PLATFORM", "xcb"},
      {"LD_PRELOAD", QUORVANE_FIRST_FRAME_PROBE},
      {"QUORVANE_FIRST_FRAME_OUT", child.frame_file.string()},
      {"QUORVANE_FIRST_FRAME_EXIT", leave},
      {"XDG_RUNTIME_DIR", folder.string()},
      {"QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:" + std::to_string(quorvane::testing::closed_loopback_port())},
  };
  if (c.cached_nodes) {
    overrides["QUORVANE_RUNTIME_ROOT"] = (folder / "runtime").string();
    fs::copy(runtime_template(*c.cached_nodes), folder / "runtime", fs::copy_options::recursive);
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

struct Frames {
  double first_ms = -1;
  double cards_ms = -1;  // -1: no card shown
};

Frames frames_of(const Child& child) {
  Frames frames;
  std::ifstream in(child.frame_file);
  in >> frames.first_ms >> frames.cards_ms;
  return frames;
}

bool frame_seen(const Child& child) { return fs::exists(child.frame_file) && frames_of(child).first_ms >= 0; }

bool cards_seen(const Child& child) { return fs::exists(child.frame_file) && frames_of(child).cards_ms >= 0; }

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

bool expects_cards(const Case& c) { return c.cached_nodes && *c.cached_nodes > 0; }

std::optional<Frames> first_frames(const Case& c) {
  QTemporaryDir folder;
  Child child = start(c, folder.path().toStdString(), expects_cards(c) ? "cards" : "1");
  if (child.pid < 0) return std::nullopt;
  reap(child.pid, std::chrono::seconds(60));
  if (!frame_seen(child)) return std::nullopt;
  return frames_of(child);
}

struct Memory {
  double private_mb = 0;   // Private_Clean + Private_Dirty
  double resident_mb = 0;  // VmRSS
  double peak_mb = 0;      // VmHWM: the most it was resident, the load's peak
};

double kilobytes_of(const std::string& file, const std::vector<std::string>& names) {
  std::ifstream in(file);
  std::string line;
  double kilobytes = 0;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    double value = 0;
    fields >> name >> value;
    if (std::find(names.begin(), names.end(), name) != names.end()) kilobytes += value;
  }
  return kilobytes;
}

// The memory of the shown program a second after its cards (its first frame without nodes).
std::optional<Memory> memory_of(const Case& c) {
  QTemporaryDir folder;
  Child child = start(c, folder.path().toStdString(), "0");
  if (child.pid < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto shown = [&] { return expects_cards(c) ? cards_seen(child) : frame_seen(child); };
  while (!shown() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::optional<Memory> memory;
  const std::string proc = "/proc/" + std::to_string(child.pid);
  Memory m{kilobytes_of(proc + "/smaps_rollup", {"Private_Clean:", "Private_Dirty:"}) / 1024.0,
           kilobytes_of(proc + "/status", {"VmRSS:"}) / 1024.0, kilobytes_of(proc + "/status", {"VmHWM:"}) / 1024.0};
  if (shown() && m.private_mb > 0) memory = m;
  kill(child.pid, SIGTERM);
  reap(child.pid, std::chrono::seconds(10));
  return memory;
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
  std::vector<Case> cases{{"plain Qt window", QUORVANE_PLAIN_WINDOW, std::nullopt}};
  std::vector<std::pair<std::string, std::string>> programs{{"", program}};
  if (argc > 2) programs.emplace_back("other: ", argv[2]);
  for (int count : {0, 100, 1000, 10000}) {
    for (const auto& [prefix, path] : programs) cases.push_back({prefix + std::to_string(count) + " cached nodes", path, count});
  }

  std::map<std::string, std::vector<double>> firsts, cards;
  for (int round = 0; round < rounds; ++round) {
    for (const Case& c : cases) {
      std::optional<Frames> frames = first_frames(c);
      if (!frames) continue;
      firsts[c.name].push_back(frames->first_ms);
      if (frames->cards_ms >= 0) cards[c.name].push_back(frames->cards_ms);
    }
  }
  std::printf("From the program's start, %d rounds (ms): its first frame, and its first frame with cards\n", rounds);
  std::printf("%-28s %8s %8s %8s %8s | %8s %8s %8s %8s\n", "case", "first", "min", "max", "vs empty", "cards", "min",
              "max", "vs empty");
  for (const Case& c : cases) {
    const std::vector<double>& first = firsts[c.name];
    if (first.empty()) {
      std::printf("%-28s no frame seen\n", c.name.c_str());
      continue;
    }
    // The same program's empty start is the yardstick.
    const std::string empty_name = c.name.substr(0, c.name.find(": ") == std::string::npos ? 0 : c.name.find(": ") + 2) +
                                   "0 cached nodes";
    const double empty = median(firsts[empty_name]);
    std::printf("%-28s %8.1f %8.1f %8.1f %7.2fx |", c.name.c_str(), median(first),
                *std::min_element(first.begin(), first.end()), *std::max_element(first.begin(), first.end()),
                empty > 0 ? median(first) / empty : 0.0);
    const std::vector<double>& card = cards[c.name];
    if (card.empty()) {
      std::printf(" %8s\n", "-");
    } else {
      std::printf(" %8.1f %8.1f %8.1f %7.2fx\n", median(card), *std::min_element(card.begin(), card.end()),
                  *std::max_element(card.begin(), card.end()), empty > 0 ? median(card) / empty : 0.0);
    }
  }

  std::printf("\nMemory a second after the cards are shown (MB, median of 3): private; resident; the most resident "
              "(the load's peak)\n");
  for (const Case& c : cases) {
    std::vector<double> privates, residents, peaks;
    for (int i = 0; i < 3; ++i) {
      if (std::optional<Memory> memory = memory_of(c)) {
        privates.push_back(memory->private_mb);
        residents.push_back(memory->resident_mb);
        peaks.push_back(memory->peak_mb);
      }
    }
    if (privates.empty()) {
      std::printf("%-28s not measured\n", c.name.c_str());
    } else {
      std::printf("%-28s %8.1f %8.1f %8.1f\n", c.name.c_str(), median(privates), median(residents), median(peaks));
    }
  }
  return 0;
}
