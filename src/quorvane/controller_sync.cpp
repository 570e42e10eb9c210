// The controller's synchronisations with the service, and the fall-back that each of them
// goes through: a second direct attempt with the connection down, or an attempt through a
// short-lived local proxy over the selected node.

#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <stdexcept>

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

}  // namespace

template <typename T>
async::Task<T> AppController::_run_sync_with_fallback(std::function<async::Task<T>()> operation) {
  const bool vpn_active = !(connection_state == ConnectionState::DISCONNECTED);
  std::exception_ptr first_error;
  try {
    co_return co_await operation();
  } catch (const std::exception&) {
    first_error = std::current_exception();
  }
  logger.warning("Sync failed on direct path: %s", failure_text(first_error));
  if (vpn_active) {
    // Our own connection may be what blocks the service: try again without it.
    co_await _disconnect_for_sync();
    co_return co_await operation();
  }
  co_return co_await _run_sync_via_temporary_proxy(std::move(operation), first_error);
}

template <typename T>
async::Task<T> AppController::_run_sync_via_temporary_proxy(std::function<async::Task<T>()> operation,
                                                            std::exception_ptr first_error) {
  const NodeRecord* selected = get_selected_node();
  if (!selected) std::rethrow_exception(first_error);
  const NodeRecord node = *selected;  // the list may be replaced while this runs
  const int port = _find_free_local_port();
  const std::string config = config_builder.build_temporary_sync_proxy(node, effective_address(node), port);
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(port);

  std::optional<T> result;
  std::exception_ptr failure;
  try {
    co_await sync_proxy_singbox.start(config);
    result.emplace(co_await api_client.temporary_proxy(proxy_url, operation()));
  } catch (...) {
    failure = std::current_exception();  // cancellation too: the core is stopped first
  }
  std::exception_ptr stop_failure;
  try {
    co_await sync_proxy_singbox.stop();
  } catch (const std::exception&) {
    stop_failure = std::current_exception();
  }
  if (stop_failure) logger.warning("Failed to stop temporary sync proxy: %s", failure_text(stop_failure));
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*result);
}

int AppController::_find_free_local_port() {
  // Bound, never listening and without address reuse; closed before the port is handed out.
  // A local socket never goes through the user's proxy, which cannot bind one.
  QTcpSocket socket;
  socket.setProxy(QNetworkProxy::NoProxy);
  if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0, QAbstractSocket::DontShareAddress)) {
    throw std::runtime_error("Cannot bind a local port: " + socket.errorString().toStdString());
  }
  int port = socket.localPort();
  socket.close();
  return port;
}

async::Task<async::Lock::Held> AppController::_begin_sync() {
  // A synchronisation works on the vault that start-up reads, and on its client id above all:
  // with the vault still unread it would make a new id and save it over the installation's.
  if (_preloaded) co_await load_cached_data();
  async::Lock::Held turn = co_await _sync_lock.acquire();
  _sync_took_down.reset();
  co_return std::move(turn);
}

async::Task<void> AppController::_disconnect_for_sync() {
  std::optional<NodeRecord> working;
  if (connection_state == ConnectionState::CONNECTED) working = _connected_node;
  co_await disconnect();
  if (working) _sync_took_down = TakenDown{std::move(*working)};
  if (_sync_took_down) _sync_took_down->disconnects = _disconnects;
}

async::Task<void> AppController::_reconnect_after_sync() {
  _sync_took_down.reset();
  co_await connect_selected();
}

async::Task<void> AppController::_bring_back_connection() {
  std::optional<TakenDown> taken = std::exchange(_sync_took_down, std::nullopt);
  // Another disconnect, or a connect of the user's, since ours: theirs stands.
  bool untouched = taken && _disconnects == taken->disconnects && connection_state == ConnectionState::DISCONNECTED &&
                   _tun_preparations_running == 0;
  if (!untouched) co_return;
  std::optional<NodeRecord> node = std::move(taken->node);
  co_await _connect(std::move(node));
}

async::Task<void> AppController::sync_now(bool force) {
  async::Lock::Held turn = co_await _begin_sync();
  emit sync_status_changed("syncing");
  const bool was_connected = connection_state == ConnectionState::CONNECTED;
  std::exception_ptr failure;
  try {
    std::function<async::Task<SyncResult>()> operation = [this, force] { return sync_service.sync(state, vault, force); };
    SyncResult result = co_await _run_sync_with_fallback(std::move(operation));
    if (was_connected && connection_state == ConnectionState::CONNECTED) co_await _disconnect_for_sync();
    // The service updated the controller's own state and vault in place.
    co_await _adopt_full_sync(std::move(result));
    emit nodes_changed();
    emit ads_changed();
    emit state_changed();
    emit sync_status_changed("success");
    emit sync_finished();
    if (was_connected) co_await _reconnect_after_sync();
    turn.release();  // the measurement is no synchronisation: the next one may begin
    if (state.auto_test_latency_after_sync && !nodes.empty()) co_await test_latency();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  if (turn) co_await _bring_back_connection();
  emit sync_status_changed("failed");
  std::rethrow_exception(failure);
}

async::Task<void> AppController::_adopt_full_sync(SyncResult result) {
  nodes = std::move(result.nodes);
  adopt_ads(result.ads);
  _apply_node_runtime_state();
  co_await state_store.save_state_in_background(state);
  const auto recorded = state.ads_state;
  co_await cache_ad_images();
  if (state.ads_state != recorded) co_await state_store.save_state_in_background(state);
}

async::Task<void> AppController::sync_nodes_only() {
  async::Lock::Held turn = co_await _begin_sync();
  emit sync_status_changed("syncing");
  const bool was_connected = connection_state == ConnectionState::CONNECTED;
  std::exception_ptr failure;
  try {
    // A connection still being made is not resumed on the new list.
    if (connection_state == ConnectionState::CONNECTING) co_await disconnect();
    std::function<async::Task<std::vector<NodeRecord>>()> operation = [this] {
      return sync_service.sync_nodes_only(state, vault);
    };
    std::vector<NodeRecord> fresh = co_await _run_sync_with_fallback(std::move(operation));
    if (was_connected && connection_state == ConnectionState::CONNECTED) co_await _disconnect_for_sync();
    nodes = std::move(fresh);
    _apply_node_runtime_state();
    co_await state_store.save_state_in_background(state);
    emit nodes_changed();
    emit state_changed();
    emit sync_status_changed("success");
    if (was_connected) co_await _reconnect_after_sync();
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  co_await _bring_back_connection();
  emit sync_status_changed("failed");
  std::rethrow_exception(failure);
}

template async::Task<SyncResult> AppController::_run_sync_with_fallback(std::function<async::Task<SyncResult>()>);
template async::Task<std::vector<NodeRecord>> AppController::_run_sync_with_fallback(
    std::function<async::Task<std::vector<NodeRecord>>()>);

}  // namespace quorvane
