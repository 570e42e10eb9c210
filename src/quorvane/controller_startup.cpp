// The controller's start-up once the window is up: the start-up synchronisation, the resume
// connect, the owed latency test, and the background synchronisation of the fast path.

#include "quorvane/controller.h"

#include "quorvane/async/task_slot.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/qt_text.h"

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

}  // namespace

async::Task<bool> AppController::initialize() {
  if (!_preloaded && !preload()) co_return false;
  async::Lock::Held turn = co_await _begin_sync();
  bool sync_ok = false;
  bool was_connected = false;
  emit sync_status_changed("syncing");
  std::exception_ptr failure;
  try {
    was_connected = connection_state == ConnectionState::CONNECTED;
    std::function<async::Task<SyncResult>()> operation = [this] { return sync_service.sync(state, vault); };
    SyncResult result = co_await _run_sync_with_fallback(std::move(operation));
    if (was_connected) co_await _disconnect_for_sync();
    // The service updated the controller's own state and vault in place. The window sees the
    // new ads with the snapshot below, once every picture is settled.
    co_await _adopt_full_sync(std::move(result));
    _should_auto_latency_after_show = state.auto_test_latency_after_sync && !nodes.empty();
    sync_ok = true;
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (failure) {
    co_await _bring_back_connection();
    logger.log(LogLevel::Error, failure, "Startup sync failed");
    emit status_message(util::qstr(failure_text(failure)), StatusKind::SyncFailure);
  }
  _apply_node_runtime_state();
  // A successful synchronisation has saved its state; a failed one keeps the repaired one.
  if (!sync_ok && !nodes.empty()) co_await state_store.save_state_in_background(state);
  _emit_state_snapshot();
  emit sync_status_changed(sync_ok ? "success" : "failed");
  emit sync_finished();
  if (sync_ok && was_connected) co_await _reconnect_after_sync();
  co_return true;
}

async::Task<void> AppController::after_window_shown() {
  if (_resume_connect_pending) {
    if (!nodes.empty()) {
      co_await connect_selected(/*resume=*/true);
    } else {
      // The start-up synchronisation left nothing to connect to: the "connecting" that the
      // resume showed since preload ends here, announced once.
      _resume_connect_pending = false;
      if (connection_state == ConnectionState::CONNECTING) co_await disconnect();
    }
  }
  if (_should_auto_latency_after_show && !nodes.empty()) {
    co_await test_latency();
    _should_auto_latency_after_show = false;
  }
}

void AppController::start_background_initialize() {
  if (async::busy(_startup_background_task)) return;
  _startup_background_task = _tasks.spawn(_initialize_background(), "background-initialize");
}

async::Task<void> AppController::_initialize_background() {
  async::SlotRelease release(_startup_background_task);

  try {
    bool ok = co_await initialize();
    if (ok && state.auto_test_latency_after_sync && !nodes.empty()) {
      co_await test_latency();
      _should_auto_latency_after_show = false;
    }
  } catch (const std::exception&) {
    logger.log(LogLevel::Error, std::current_exception(), "Background startup initialization failed");
  }
}

}  // namespace quorvane
