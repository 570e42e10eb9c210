#include "quorvane/controller.h"

#include "quorvane/async/awaitables.h"
#include "quorvane/constants.h"
#include "quorvane/logging_utils.h"
#include "quorvane/services/node_parser.h"
#include "quorvane/util/qt_text.h"

#include <unordered_set>

namespace fs = std::filesystem;

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

}  // namespace

AppController::AppController(AppPaths paths_in, bool resume_connect_in, ControllerOptions options)
    : paths(std::move(paths_in)),
      language_manager(paths.i18n_dir),
      resources(paths),
      state_store(paths, std::move(options.key_protection), options.clock),
      api_client(std::move(options.api_client)),
      sync_service(paths, state_store, api_client, std::move(options.sync)),
      config_builder(paths),
      local_preferred_service(resources),
      ruleset_updater(paths, api_client),
      update_service(paths, api_client),
      system(WindowsUtils::for_host(paths.runtime_root)),
      singbox(resources),
      sync_proxy_singbox(resources),
      resume_connect(resume_connect_in),
      i18n(language_manager.load(DEFAULT_LANGUAGE)),
      _clock(std::move(options.clock)),
      _ad_images_time_limit(options.ad_images_time_limit) {
  _loader.setMaxThreadCount(1);
}

AppController::~AppController() = default;

bool AppController::preload() {
  // Without the working copy a connection fails later with its own error; the start goes on.
  try {
    resources.ensure();
  } catch (const std::exception& error) {
    logger.warning("Runtime resources could not be brought up to date: %s", error.what());
  }
  state = state_store.load_state();
  if (!fs::exists(paths.state_file) || !is_supported_language(state.language)) {
    state.language = detect_system_language();
  }
  i18n = language_manager.load(state.language);

  if (state.proxy_mode == ProxyMode::TUN.value() && !system.is_admin()) {
    emit status_message("Tun mode requires administrator; relaunching.", StatusKind::ConnectionNotice);
    std::vector<std::string> arguments;
    if (resume_connect) arguments.push_back("--resume-connect");
    if (system.relaunch_as_admin(arguments)) {
      emit request_exit();
      return false;
    }
  }

  // No core of ours runs yet: a system proxy still pointing at our inbound was left by a run
  // that ended without clearing it (a crash), and leaves the network broken until cleared.
  _clear_own_system_proxy();
  // A resume shows as "connecting" from the window's first frame; load_cached_data keeps it
  // only when there are cached nodes to connect to.
  if (resume_connect) connection_state = ConnectionState::CONNECTING;
  _start_reading_cached_data();
  _preloaded = true;
  _emit_state_snapshot();
  return true;
}

async::Task<void> AppController::load_cached_data() {
  // A caller that comes while the read runs waits for it and then finds the data in place.
  async::Lock::Held reading = co_await _cache_read_lock.acquire();
  if (_cached_data_loaded) co_return;
  _start_reading_cached_data();
  CachedData cached = co_await std::move(*_cached_data_read);  // a cancelled wait leaves the read for the next
  _cached_data_read.reset();
  _cached_data_loaded = true;
  // A synchronisation that finished first brought newer data than the cache.
  if (vault.generated_at.is_null() && vault.nodes.empty()) {
    vault = std::move(cached.vault);
    nodes = std::move(cached.nodes);
    adopt_ads(cached.ads);
  }
  _apply_node_runtime_state();
  _resume_connect_pending = resume_connect && !nodes.empty();
  if (resume_connect && !_resume_connect_pending && connection_state == ConnectionState::CONNECTING) {
    connection_state = ConnectionState::DISCONNECTED;
  }
  // The cards first: the repaired state follows them to disk.
  emit nodes_changed();
  emit ads_changed();
  emit state_changed();
  emit connection_changed(util::qstr(connection_state.value()));
  if (!nodes.empty()) state_store.save_state_later(state);
}

void AppController::_start_reading_cached_data() {
  if (_cached_data_read) return;
  // The vault stays on disk until the next synchronisation replaces it: a list that cannot be
  // read must not stop this start, or every later one.
  auto read = [&store = state_store] {
    CachedData cached{store.load_vault(), {}, {}};
    try {
      if (!cached.vault.nodes.empty()) cached.nodes = parse_node_payload(cached.vault.nodes);
    } catch (const std::exception& error) {
      logger.warning("Cached nodes could not be read, starting without them: %s", error.what());
    }
    cached.ads = ads_from_payload(nlohmann::ordered_json(cached.vault.ads));  // skips what it cannot read
    return cached;
  };
  _cached_data_read = async::to_thread(_loader, std::move(read));
}

void AppController::_apply_node_runtime_state() {
  std::unordered_set<std::string> active;
  for (const NodeRecord& node : nodes) active.insert(node.fingerprint);
  TextMap<std::int64_t> pruned;
  for (const auto& [fingerprint, latency] : state.node_latency_cache) {
    if (active.contains(fingerprint)) pruned[fingerprint] = latency;
  }
  state.node_latency_cache = std::move(pruned);
  for (NodeRecord& node : nodes) {
    auto it = state.node_latency_cache.find(node.fingerprint);
    node.latency_ms = it == state.node_latency_cache.end() ? std::nullopt : std::optional(it->second);
  }
  if (nodes.empty()) {
    state.selected_node_fingerprint.clear();
  } else if (!active.contains(state.selected_node_fingerprint)) {
    state.selected_node_fingerprint = nodes.front().fingerprint;
  }
}

void AppController::_emit_state_snapshot() {
  emit language_changed();
  emit nodes_changed();
  emit ads_changed();
  emit state_changed();
  emit connection_changed(util::qstr(connection_state.value()));
}

void AppController::set_language(const std::string& language) {
  state.language = language;
  i18n = language_manager.load(language);
  state_store.save_state_later(state);
  emit language_changed();
  emit state_changed();
}

const NodeRecord* AppController::get_selected_node() const {
  for (const NodeRecord& node : nodes) {
    if (node.fingerprint == state.selected_node_fingerprint) return &node;
  }
  return nodes.empty() ? nullptr : &nodes.front();
}

void AppController::select_node(const std::string& fingerprint) {
  state.selected_node_fingerprint = fingerprint;
  state_store.save_state_later(state);
  emit nodes_changed();
}

void AppController::set_auto_latency(bool enabled) {
  state.auto_test_latency_after_sync = enabled;
  state_store.save_state_later(state);
  emit state_changed();
}

void AppController::set_close_to_tray_enabled(bool enabled) {
  state.close_to_tray_on_close = enabled;
  state_store.save_state_later(state);
  emit state_changed();
}

bool AppController::should_fast_resume_connect() const {
  return _resume_connect_pending && sync_service.should_skip_sync(state, vault);
}

void AppController::shutdown_sync() {
  logger.info("Shutting down");
  _cancel_background_tasks();
  try {
    singbox.stop_sync();
  } catch (const std::exception& error) {
    logger.warning("Shutdown stop failed: %s", error.what());
  }
  try {
    sync_proxy_singbox.stop_sync();
  } catch (const std::exception& error) {
    logger.warning("Shutdown sync proxy stop failed: %s", error.what());
  }
  _clear_own_system_proxy();
  // The last state the user left, on disk before the program ends.
  state_store.flush();
}

void AppController::_clear_own_system_proxy() { system.clear_system_proxy(config_builder.local_inbound_addresses()); }

}  // namespace quorvane
