#pragma once

#include "quorvane/async/task.h"
#include "quorvane/services/runtime_resources.h"

#include <QThreadPool>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane {

// A start of the proxy core that failed: the text says why (the core's own last words, or
// that it never reported ready in time).
class SingboxStartError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs the sing-box proxy core as a child process: hands it its configuration through a
// configuration pipe, waits for one of its readiness lines, reports a failed start with the
// core's last lines, retries a TUN start once when the interface name is taken, and stops it.
//
// Starts and stops of one manager run one after another on the manager's own worker thread, in
// the order they were asked for; a stop also ends a start that is still under way, together
// with the child that start creates. A manager runs at most one child.
class SingboxManager {
 public:
  static constexpr int PROXY_STARTUP_TIMEOUT_SECONDS = 12;
  static constexpr int TUN_STARTUP_TIMEOUT_SECONDS = 40;
  static constexpr std::array<std::string_view, 4> READINESS_MARKERS{
      "sing-box started", "tcp server started at", "inbound/tun[tun-in]: started at",
      "inbound: start inbound/tun[tun-in] completed"};
  static constexpr std::string_view TUN_NAME_CONFLICT = "cannot create a file when that file already exists";
  static constexpr std::string_view STOPPED_TEXT = "sing-box start was stopped";

  // The waits of a manager; tests shorten them.
  struct Timings {
    std::chrono::seconds proxy_startup_timeout{PROXY_STARTUP_TIMEOUT_SECONDS};
    std::chrono::seconds tun_startup_timeout{TUN_STARTUP_TIMEOUT_SECONDS};
    std::chrono::milliseconds interface_retry_pause{2000};
    std::chrono::milliseconds stop_pause{500};
    std::chrono::milliseconds exit_wait{5000};
    std::chrono::milliseconds output_wait{2000};
    std::chrono::milliseconds readiness_slice{200};
  };

  explicit SingboxManager(RuntimeResourceManager& resources);
  SingboxManager(RuntimeResourceManager& resources, Timings timings);
  // Stops the child, waiting for a start that is under way.
  ~SingboxManager();
  SingboxManager(const SingboxManager&) = delete;
  SingboxManager& operator=(const SingboxManager&) = delete;

  RuntimeResourceManager& resources;

  // A child is recorded and has not exited.
  bool is_running() const;

  // Completes when the core reported readiness; fails with SingboxStartError (or the failure
  // of the runtime files or of creating the child). Cancelling the awaiting task does not stop
  // the start: only stop() does.
  async::Task<void> start(std::string config_json);
  // Completes when the manager no longer has a child.
  async::Task<void> stop();
  // stop() on the calling thread, for the program's last moments.
  void stop_sync();

  // `stops_seen`: how many stops had been asked for when this start was; any later stop ends it.
  void _start_blocking(const std::string& config_json, std::uint64_t stops_seen);
  void _start_once(const std::string& config_json, int startup_timeout, std::uint64_t stops_seen);
  void _stop_blocking();
  static std::string _with_tun_interface_name(const std::string& config_json, const std::string& interface_name);

  struct StartupWatch;
  struct RunningCore;

 private:
  // Counts the stop and wakes the start under way, if any.
  void request_stop();
  // Waits `duration` unless a stop comes first; false when it did.
  bool pause_unless_stopped(std::chrono::milliseconds duration, std::uint64_t stops_seen);

  Timings timings_;
  mutable std::mutex mutex_;  // guards _process, stops_ and watch_; held only briefly
  std::condition_variable stop_requested_;
  std::shared_ptr<RunningCore> _process;
  std::uint64_t stops_ = 0;
  std::shared_ptr<StartupWatch> watch_;
  QThreadPool runner_;  // one thread: keeps starts and stops in order
};

}  // namespace quorvane
