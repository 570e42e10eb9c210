// The controller's connection: connect, disconnect, the power button and the two modes.

#include "quorvane/controller.h"

#include "quorvane/async/awaitables.h"
#include "quorvane/async/task_slot.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/qt_text.h"

#include <chrono>
#include <exception>
#include <utility>

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

// A list of display texts as the log shows it: ['a', 'b'].
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\\') out += '\\';
      out += c;
    }
    out += '\'';
  }
  return out + "]";
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "; ";
    out += items[i];
  }
  return out;
}

// Counts a scope while it runs, however it ends.
class RunningCount {
 public:
  explicit RunningCount(int& count) : count_(count) { ++count_; }
  ~RunningCount() { --count_; }
  RunningCount(const RunningCount&) = delete;
  RunningCount& operator=(const RunningCount&) = delete;

 private:
  int& count_;
};


}  // namespace

async::Task<void> AppController::connect_selected(bool resume) {
  bool busy = connection_state == ConnectionState::CONNECTING || _tun_preparations_running > 0;
  if (busy && !resume) co_return;
  _resume_connect_pending = false;
  // The node chosen now is the one connected, whatever is selected while this attempt waits.
  std::optional<NodeRecord> node;
  if (const NodeRecord* selected = get_selected_node()) node = *selected;
  co_await _connect(std::move(node));
}

async::Task<void> AppController::_connect(std::optional<NodeRecord> node) {
  const std::uint64_t disconnects = _disconnects;
  std::exception_ptr escaped;  // the TUN preparation's failure, or a cancel
  try {
    if (node) co_await _connect_attempt(std::move(*node), disconnects);
  } catch (...) {
    escaped = std::current_exception();
  }
  // A resumed start shows "connecting" from preload on: whatever way this attempt left without
  // a core, that ends here, unless a disconnect has taken over and announces its own state.
  if (connection_state == ConnectionState::CONNECTING && _disconnects == disconnects) {
    connection_state = ConnectionState::DISCONNECTED;
    emit connection_changed(util::qstr(connection_state.value()));
  }
  if (escaped) std::rethrow_exception(escaped);
}

async::Task<void> AppController::_connect_attempt(NodeRecord node, std::uint64_t disconnects) {
  auto overtaken = [this, disconnects] { return _disconnects != disconnects; };
  if (state.proxy_mode == ProxyMode::TUN.value()) {
    if (!system.is_admin()) {
      // At once, not later: the elevated copy reads it as it starts.
      _hand_over_to_elevated_copy(state_store.save_state(state), {"--resume-connect"});
      co_return;
    }
    bool prepared = co_await _prepare_tun();
    if (!prepared || overtaken()) co_return;
  }

  connection_state = ConnectionState::CONNECTING;
  emit connection_changed(util::qstr(connection_state.value()));

  std::exception_ptr failure;
  bool cancelled = false;
  try {
    std::string config = config_builder.build(node, state.route_mode, state.proxy_mode, effective_address(node));
    co_await singbox.start(std::move(config));
  } catch (const std::exception&) {
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
    cancelled = true;
  }
  if (overtaken()) {
    // A disconnect came in while the core was starting: it stops the core and announces.
    if (cancelled) std::rethrow_exception(failure);
    co_return;
  }
  if (!failure) {
    connection_state = ConnectionState::CONNECTED;
    _connected_node = std::move(node);
    emit connection_changed(util::qstr(connection_state.value()));
    state_store.save_state_later(state);
    _schedule_ruleset_update_task();
    co_return;
  }

  // A cancelled attempt stops the start too: it goes on without this task otherwise.
  if (!cancelled) logger.log(LogLevel::Error, failure, "Failed to connect");
  try {
    co_await singbox.stop();
  } catch (const std::exception& error) {
    logger.warning("Failed to stop sing-box after connection error: %s", error.what());
  }
  if (cancelled) std::rethrow_exception(failure);
  if (overtaken()) co_return;
  connection_state = ConnectionState::ERROR;
  emit status_message(util::qstr(failure_text(failure)), StatusKind::ConnectFailure);
  emit connection_changed(util::qstr(connection_state.value()));
}

async::Task<bool> AppController::_prepare_tun() {
  RunningCount preparing(_tun_preparations_running);
  _clear_own_system_proxy();
  // The worker runs to its end even when this attempt is cancelled: it gets its own copies.
  auto search = [conflicts = process_conflicts, core = resources.singbox_path()] {
    return conflicts.terminate_tun_conflicts(core);
  };
  auto outcome = co_await async::to_thread(std::move(search));
  const std::vector<std::string>& terminated = outcome.first;
  const std::vector<std::string>& failed = outcome.second;
  if (!terminated.empty()) {
    logger.warning("Terminated Tun conflicts: %s", list_text(terminated));
    emit status_message(util::qstr(text("status.tun_conflict_killed", {{"details", joined(terminated)}})),
                        StatusKind::ConnectionNotice);
    co_await async::sleep(std::chrono::seconds(1));
  }
  co_await _clear_unserved_local_proxy();
  if (failed.empty()) co_return true;
  logger.warning("Tun conflicts remain: %s", list_text(failed));
  emit status_message(util::qstr(text("status.tun_conflict", {{"details", joined(failed)}})), StatusKind::ConnectionNotice);
  connection_state = ConnectionState::DISCONNECTED;
  emit connection_changed(util::qstr(connection_state.value()));
  co_return false;
}

async::Task<void> AppController::_clear_unserved_local_proxy() {
  auto find = [system = system] { return system.unserved_local_proxies(); };
  std::vector<platform::ProxyAddress> unserved = co_await async::to_thread(std::move(find));
  if (unserved.empty()) co_return;
  std::vector<std::string> named;
  for (const platform::ProxyAddress& address : unserved) named.push_back(platform::proxy_address_text(address));
  logger.warning("System proxy points at %s, where nothing listens any more; clearing it", joined(named));
  system.clear_system_proxy(unserved);
}

async::Task<void> AppController::disconnect() {
  ++_disconnects;
  _cancel_ruleset_update_task();
  bool announced = false;
  if (connection_state == ConnectionState::ERROR) {
    // Leaving the error state shows at once, before the core is stopped.
    connection_state = ConnectionState::DISCONNECTED;
    emit connection_changed(util::qstr(connection_state.value()));
    announced = true;
  }
  std::exception_ptr cancelled;
  try {
    co_await singbox.stop();
  } catch (const std::exception& error) {
    logger.warning("Failed to stop sing-box: %s", error.what());
  } catch (...) {
    // The stop goes on without this task, and so does no connect attempt that this call
    // overtook: the connection ends down all the same, or it would show "connecting" for good.
    cancelled = std::current_exception();
  }
  _clear_own_system_proxy();
  connection_state = ConnectionState::DISCONNECTED;
  if (!announced) emit connection_changed(util::qstr(connection_state.value()));
  if (cancelled) std::rethrow_exception(cancelled);
}

async::Task<void> AppController::toggle_connection() {
  if (connection_state == ConnectionState::CONNECTING) co_return;
  if (connection_state == ConnectionState::CONNECTED || connection_state == ConnectionState::ERROR) {
    co_await disconnect();
    co_return;
  }
  co_await connect_selected();
}

async::Task<void> AppController::set_route_mode(std::string route_mode) {
  state.route_mode = std::move(route_mode);
  state_store.save_state_later(state);
  emit state_changed();
  co_await _reconnect_if_connected();
}

async::Task<void> AppController::set_proxy_mode(std::string proxy_mode) {
  state.proxy_mode = std::move(proxy_mode);
  // At once, not later: an elevated copy started below reads it as it starts.
  const bool saved = state_store.save_state(state);
  emit state_changed();
  if (state.proxy_mode == ProxyMode::TUN.value() && !system.is_admin()) {
    // The elevated copy takes over; it connects at once only when this process was connected.
    std::vector<std::string> arguments;
    if (connection_state == ConnectionState::CONNECTED) arguments.push_back("--resume-connect");
    _hand_over_to_elevated_copy(saved, arguments);
    co_return;
  }
  co_await _reconnect_if_connected();
}

void AppController::_hand_over_to_elevated_copy(bool state_saved, const std::vector<std::string>& arguments) {
  if (!state_saved) {
    emit status_message(util::qstr(text("status.tun_mode_not_saved")), StatusKind::ConnectionNotice);
    return;
  }
  if (system.relaunch_as_admin(arguments)) emit request_exit();
}

async::Task<void> AppController::_reconnect_if_connected() {
  if (connection_state != ConnectionState::CONNECTED) co_return;
  co_await disconnect();
  co_await connect_selected();
}

void AppController::_cancel_ruleset_update_task() {
  if (async::busy(_ruleset_update_task)) _ruleset_update_task.cancel();
  _ruleset_update_task = async::TaskRef();
}

void AppController::_schedule_ruleset_update_task() {
  _cancel_ruleset_update_task();
  _ruleset_update_task = _tasks.spawn(_run_ruleset_update_task(), "ruleset-update");
}

async::Task<void> AppController::_run_ruleset_update_task() {
  async::SlotRelease release(_ruleset_update_task);
  try {
    bool updated = co_await ruleset_updater.update_if_due(state, connection_state == ConnectionState::CONNECTED);
    if (updated) state_store.save_state_later(state);
  } catch (const std::exception& error) {
    logger.warning("Ruleset update task failed: %s", error.what());
  }
}

void AppController::_cancel_background_tasks() {
  _cancel_ruleset_update_task();
  if (async::busy(_startup_background_task)) _startup_background_task.cancel();
}

async::Task<void> AppController::shutdown() {
  _cancel_background_tasks();
  co_await disconnect();
  co_await sync_proxy_singbox.stop();
  _clear_own_system_proxy();
  api_client.aclose();
}

}  // namespace quorvane
