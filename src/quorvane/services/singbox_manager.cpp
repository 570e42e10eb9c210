/*
 * Runs sing-box as a child process, passes it its configuration over a pipe and judges from its
 * output whether it came up. start() notes how many stops have been asked for, then queues
 * _start_blocking on the one-thread pool; that calls _start_once, which records the child in
 * _process and waits on a StartupWatch fed by both output pumps. request_stop() runs on the
 * caller's thread: it raises stops_ and wakes the waiting start, so a queued _stop_blocking need
 * not sit out the startup timeout. mutex_ guards the manager's record and the watch has a mutex of
 * its own; no path holds both at once.
 */
#include "quorvane/services/singbox_manager.h"

#include "quorvane/async/awaitables.h"
#include "quorvane/constants.h"
#include "quorvane/logging_utils.h"
#include "quorvane/platform/child_process.h"
#include "quorvane/platform/config_pipe.h"
#include "quorvane/services/output_pump.h"
#include "quorvane/util/json_writer.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <vector>

namespace quorvane {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.singbox_manager");
  return instance;
}

// Terminal colour codes: ESC, "[", digits and semicolons, "m".
const std::regex& ANSI_ESCAPE_RE() {
  static const std::regex pattern("\x1b\\[[0-9;]*m");
  return pattern;
}

constexpr std::size_t MAX_STARTUP_LINES = 200;
constexpr std::size_t STARTUP_TAIL_LINES = 20;

std::int64_t now_seconds(std::chrono::system_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

// quorvane-config-<pid>-<milliseconds since the epoch>
std::string pipe_base_name() {
  // The process id keeps two running programs apart, the milliseconds two attempts of one program.
  auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::string(PIPE_NAME_PREFIX) + "-" + std::to_string(QCoreApplication::applicationPid()) + "-" +
         std::to_string(milliseconds);
}

}  // namespace

// What the output of one start attempt tells the start that waits for it. Shared by the
// waiting thread and both pumps, which go on feeding it after a successful start.
struct SingboxManager::StartupWatch {
  std::mutex mutex;
  std::condition_variable changed;
  bool ready = false;
  bool stopped = false;
  // Reaches 2 when standard output and standard error have both ended; _start_once waits for that
  // after an early exit.
  int ended_streams = 0;
  std::vector<std::string> startup_lines;  // the first 200 lines of the attempt, as they came

  // Matches without colour codes and in lower case, so a coloured "Sing-Box Started" still finds
  // its marker, while the line is kept as it came. The regex work is done before the lock is
  // taken, so the two pumps do not hold each other up.
  void on_output(const std::string& text) {
    std::string normalized = util::to_lower_ascii(std::regex_replace(text, ANSI_ESCAPE_RE(), ""));
    bool marker = std::any_of(READINESS_MARKERS.begin(), READINESS_MARKERS.end(),
                              [&](std::string_view m) { return normalized.find(m) != std::string::npos; });
    {
      std::lock_guard lock(mutex);
      if (startup_lines.size() < MAX_STARTUP_LINES) startup_lines.push_back(text);
      // An ordinary line wakes nobody; the waiting start only needs to hear of a marker, a
      // stream's end or a stop.
      if (!marker) return;
      ready = true;
    }
    changed.notify_all();
  }

  // Also wakes the readiness loop, which then looks for an exited child at once instead of after
  // the rest of its slice.
  void on_stream_end() {
    {
      std::lock_guard lock(mutex);
      ++ended_streams;
    }
    changed.notify_all();
  }

  void request_stop() {
    {
      std::lock_guard lock(mutex);
      stopped = true;
    }
    changed.notify_all();
  }

  // The last 20 kept lines joined by "\n"; the caller holds the lock.
  std::string startup_tail() const {
    std::size_t first = startup_lines.size() > STARTUP_TAIL_LINES ? startup_lines.size() - STARTUP_TAIL_LINES : 0;
    std::string tail;
    for (std::size_t i = first; i < startup_lines.size(); ++i) {
      // Testing the text rather than the index means that empty lines at the front add no line
      // break.
      if (!tail.empty()) tail += '\n';
      tail += startup_lines[i];
    }
    return tail;
  }
};

// The child of a manager with the two pumps that read its output. The pumps are declared after
// the child, so they end before the child's streams go.
struct SingboxManager::RunningCore {
  std::unique_ptr<platform::ChildProcess> child;
  std::unique_ptr<OutputPump> output_pump;
  std::unique_ptr<OutputPump> error_pump;
};

SingboxManager::SingboxManager(RuntimeResourceManager& resources) : SingboxManager(resources, Timings{}) {}

SingboxManager::SingboxManager(RuntimeResourceManager& resources, Timings timings) : resources(resources), timings_(timings) {
  // With one thread, _start_blocking and _stop_blocking jobs cannot overlap, so neither has to
  // expect the other to swap the child under it.
  runner_.setMaxThreadCount(1);
}

// Queued jobs hold `this`, so the pool must be drained before the members go; stop_sync does that.
SingboxManager::~SingboxManager() { stop_sync(); }

bool SingboxManager::is_running() const {
  std::lock_guard lock(mutex_);
  return _process && !_process->child->has_exited();
}

async::Task<void> SingboxManager::start(std::string config_json) {
  std::uint64_t stops_seen;
  {
    std::lock_guard lock(mutex_);
    // Taken before the job is queued, so a stop that arrives while the job waits its turn counts
    // too: with 3 noted here and 4 found later, _start_once gives up.
    stops_seen = stops_;
  }
  // The job owns its configuration, because it runs on even when the awaiting task is cancelled.
  auto job = [this, config = std::move(config_json), stops_seen] { _start_blocking(config, stops_seen); };
  co_await async::to_thread(runner_, std::move(job));
}

async::Task<void> SingboxManager::stop() {
  // Must come before queueing: a start under way occupies the only worker, and this job would
  // otherwise wait until it was ready or timed out.
  request_stop();
  auto job = [this] { _stop_blocking(); };
  co_await async::to_thread(runner_, std::move(job));
}

void SingboxManager::stop_sync() {
  request_stop();
  // Earlier starts see the stop and end at once; then nothing else runs for this manager.
  runner_.waitForDone();
  _stop_blocking();
}

void SingboxManager::request_stop() {
  std::shared_ptr<StartupWatch> watch;
  {
    std::lock_guard lock(mutex_);
    // A count rather than a flag: a start asked for after this stop notes the new number and is
    // not ended by it, and nothing has to be reset.
    ++stops_;
    watch = watch_;
  }
  stop_requested_.notify_all();
  // Called on a copy and outside mutex_, so the two mutexes are never nested; the shared pointer
  // keeps the watch alive if the attempt ends meanwhile.
  if (watch) watch->request_stop();
}

bool SingboxManager::pause_unless_stopped(std::chrono::milliseconds duration, std::uint64_t stops_seen) {
  std::unique_lock lock(mutex_);
  // wait_for answers whether the condition held, hence the negation. A stop that came before the
  // pause ends it at once.
  return !stop_requested_.wait_for(lock, duration, [&] { return stops_ != stops_seen; });
}

void SingboxManager::_start_blocking(const std::string& config_json, std::uint64_t stops_seen) {
  // A search in the text, not in parsed JSON: it needs exactly one space after the colon. A
  // configuration it does not match gets the proxy timeout and no retry under another interface
  // name.
  bool is_tun = config_json.find("\"type\": \"tun\"") != std::string::npos;
  int timeout = static_cast<int>((is_tun ? timings_.tun_startup_timeout : timings_.proxy_startup_timeout).count());
  std::string pending_config = config_json;
  bool retried_interface_name = false;
  while (true) {
    try {
      _start_once(pending_config, timeout, stops_seen);
      return;
    } catch (const SingboxStartError& failure) {
      std::string normalized = util::to_lower_ascii(failure.what());
      if (!is_tun || retried_interface_name || normalized.find(TUN_NAME_CONFLICT) == std::string::npos) throw;
    }
    retried_interface_name = true;
    // At 1700000000 seconds since the epoch the name is "Quorvane-1700000000", which differs from
    // the one that was taken.
    std::string name = "Quorvane-" + std::to_string(now_seconds(std::chrono::system_clock::now()));
    pending_config = _with_tun_interface_name(pending_config, name);
    logger().warning("Tun interface name conflict detected; retrying with a fresh interface name");
    _stop_blocking();
    if (!pause_unless_stopped(timings_.interface_retry_pause, stops_seen)) throw std::runtime_error(std::string(STOPPED_TEXT));
  }
}

void SingboxManager::_start_once(const std::string& config_json, int startup_timeout, std::uint64_t stops_seen) {
  // Comes before the old child is ended: when a runtime file cannot be refreshed, this throws and
  // that child runs on.
  resources.ensure();
  _stop_blocking();

  auto watch = std::make_shared<StartupWatch>();
  {
    std::lock_guard lock(mutex_);
    // Checking the count and publishing the watch under one lock leaves no gap: a stop has either
    // raised the count already, or it finds watch_ and wakes it.
    if (stops_ != stops_seen) throw std::runtime_error(std::string(STOPPED_TEXT));
    watch_ = watch;
  }
  // Takes the watch off the manager on each way out, by return or exception. The pumps keep their
  // own share of it.
  struct Unwatch {
    SingboxManager& manager;
    ~Unwatch() {
      std::lock_guard lock(manager.mutex_);
      manager.watch_.reset();
    }
  } unwatch{*this};

  // The pipe exists before the child does, and lives exactly as long as this attempt.
  platform::ConfigPipe pipe(pipe_base_name(), config_json);
  const std::string& pipe_name = pipe.name();
  std::vector<std::string> arguments{"run", "-c", pipe_name, "-D", util::path_text(resources.paths.runtime_core_dir)};

  auto core = std::make_shared<RunningCore>();
  core->child = std::make_unique<platform::ChildProcess>(resources.singbox_path(), arguments, resources.paths.runtime_core_dir);
  // The pipe had to exist before the child, but the process id to serve is known only now.
  pipe.serve(core->child->pid());
  // Captured by value: after a successful start the pumps go on calling these when this function
  // has long returned.
  auto on_output = [watch](const std::string& text) { watch->on_output(text); };
  auto on_end = [watch] { watch->on_stream_end(); };
  core->output_pump = std::make_unique<OutputPump>(core->child->standard_output(), LogLevel::Info, on_output, on_end);
  core->error_pump = std::make_unique<OutputPump>(core->child->standard_error(), LogLevel::Warning, on_output, on_end);
  {
    std::lock_guard lock(mutex_);
    // A stop asked for meanwhile ends this child too (the record going out of scope kills it).
    if (stops_ != stops_seen) throw std::runtime_error(std::string(STOPPED_TEXT));
    _process = core;
  }

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(startup_timeout);
  std::unique_lock lock(watch->mutex);
  bool exited = false;
  while (!watch->ready && !watch->stopped) {
    // Exit is polled because the child's end does not itself signal the watch. The slice limits
    // how late it is noticed, 200 ms by default.
    if (core->child->has_exited()) {
      exited = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Never sleeps past the deadline: with 50 ms left it waits 50 ms, not a whole slice.
    watch->changed.wait_until(lock, std::min(now + timings_.readiness_slice, deadline));
  }
  if (exited) {
    // Every line goes through the pumps: let them read the rest of the output to its end.
    if (!watch->changed.wait_for(lock, timings_.output_wait, [&] { return watch->ended_streams == 2 || watch->stopped; })) {
      throw async::TimeoutError("sing-box output did not end within " +
                                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timings_.output_wait).count()) +
                                "s after it exited");
    }
  }
  if (watch->ready) {
    lock.unlock();
    logger().info("Started sing-box with pipe config: %s", pipe_name);
    return;
  }
  // The child stays recorded here; the stop that set the flag goes on to _stop_blocking, which
  // ends it.
  if (watch->stopped) throw std::runtime_error(std::string(STOPPED_TEXT));
  std::string startup_tail = watch->startup_tail();
  // Released before the child is stopped, since the pumps take this mutex for each line they
  // deliver.
  lock.unlock();

  if (exited) {
    {
      std::lock_guard record(mutex_);
      if (_process == core) _process.reset();
    }
    std::string message = util::strip(startup_tail);
    throw SingboxStartError(message.empty() ? "sing-box exited unexpectedly" : message);
  }
  // The child is still running but late, so it is ended before the failure is reported.
  _stop_blocking();
  throw SingboxStartError(util::strip("sing-box did not report ready within " + std::to_string(startup_timeout) + "s.\n" +
                                      startup_tail));
}

// Works on its own share of the record and holds mutex_ only to read and clear it, so is_running
// and request_stop are not blocked during the waits. With the default timings the waits add up to
// at most 10.5 s.
void SingboxManager::_stop_blocking() {
  std::shared_ptr<RunningCore> core;
  {
    std::lock_guard lock(mutex_);
    core = _process;
  }
  if (!core) return;
  platform::ChildProcess& child = *core->child;
  if (!child.has_exited()) {
    child.kill();
    if (!child.wait_for_exit(timings_.exit_wait)) {
      child.kill();
      if (!child.wait_for_exit(timings_.exit_wait)) logger().warning("sing-box process did not exit after kill");
    }
    // Only after a kill; a child found already exited costs no pause.
    std::this_thread::sleep_for(timings_.stop_pause);
  }
  std::lock_guard lock(mutex_);
  if (_process == core) _process.reset();
}

// Gives each TUN inbound the new name, adding the key where it is lacking, and leaves the other
// inbounds alone. Text that does not parse comes back unchanged; the `false` makes the parser
// answer a discarded value instead of throwing.
std::string SingboxManager::_with_tun_interface_name(const std::string& config_json, const std::string& interface_name) {
  nlohmann::ordered_json config = nlohmann::ordered_json::parse(config_json, nullptr, false);
  if (config.is_discarded()) return config_json;
  if (config.is_object()) {
    auto inbounds = config.find("inbounds");
    if (inbounds != config.end() && inbounds->is_array()) {
      for (auto& inbound : *inbounds) {
        auto type = inbound.is_object() ? inbound.find("type") : inbound.end();
        if (type != inbound.end() && *type == "tun") inbound["interface_name"] = interface_name;
      }
    }
  }
  return dump_json(config, JsonStyle::Indented);
}

}  // namespace quorvane
