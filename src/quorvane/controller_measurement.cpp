// The controller's measurements: the latency test and the preferred-address search.

#include "quorvane/controller.h"

#include "quorvane/util/qt_text.h"

namespace quorvane {

async::Task<void> AppController::test_latency() {
  if (nodes.empty()) co_return;
  LatencyService::AddressResolver target = [this](const NodeRecord& node) { return _latency_target(node); };
  std::vector<NodeRecord> measuring = nodes;
  TextMap<std::int64_t> measured = co_await latency_service.test_all(std::move(measuring), std::move(target));

  // A synchronisation may have replaced the list meanwhile: the values go to the nodes there now.
  TextMap<std::int64_t> cache;
  for (NodeRecord& node : nodes) {
    auto found = measured.find(node.fingerprint);
    node.latency_ms = found == measured.end() ? std::nullopt : std::optional(found->second);
    if (node.latency_ms) cache[node.fingerprint] = *node.latency_ms;
  }
  state.node_latency_cache = std::move(cache);
  // Off the GUI thread: a thousand values and the disk's flush would stop the window.
  co_await state_store.save_state_in_background(state);
  emit nodes_changed();
}

async::Task<void> AppController::run_local_preferred() {
  LocalPreferredService::ProgressCallback progress = [this](const std::string& line) {
    emit local_preferred_progress(util::qstr(line));
  };
  LocalPreferredResult result = co_await local_preferred_service.run(std::move(progress));

  std::size_t count = result.entries.size();
  if (count == 0) {
    for (const auto& [country, addresses] : result.by_country) count += addresses.size();
  }
  // The state as it is now: a synchronisation during the search may have replaced it.
  state.local_preferred_result = std::move(result);
  state.use_local_preferred_ip = true;
  state.sync_with_server_address = false;
  if (!nodes.empty()) state.selected_node_fingerprint = nodes.front().fingerprint;
  // What was measured against the old addresses says nothing about the new ones.
  for (NodeRecord& node : nodes) node.latency_ms.reset();
  state.node_latency_cache = TextMap<std::int64_t>();
  state_store.save_state_later(state);

  emit local_preferred_progress(util::qstr(text("status.local_preferred.applied", {{"count", count}})));
  emit nodes_changed();
  emit state_changed();
  co_await _reconnect_if_connected();
}

async::Task<void> AppController::cancel_local_preferred() { co_await local_preferred_service.cancel(); }

}  // namespace quorvane
