#pragma once

// The application controller: owns the state and every service, runs the program's behaviour
// without a window, and tells the window what changed through its signals.

#include "quorvane/async/awaitables.h"
#include "quorvane/async/lock.h"
#include "quorvane/async/task.h"
#include "quorvane/async/task_scope.h"
#include "quorvane/i18n.h"
#include "quorvane/models.h"
#include "quorvane/paths.h"
#include "quorvane/services/api_client.h"
#include "quorvane/services/config_builder.h"
#include "quorvane/services/latency_service.h"
#include "quorvane/services/local_preferred_service.h"
#include "quorvane/services/notification_service.h"
#include "quorvane/services/process_conflicts.h"
#include "quorvane/services/ruleset_updater.h"
#include "quorvane/services/runtime_resources.h"
#include "quorvane/services/singbox_manager.h"
#include "quorvane/services/state_store.h"
#include "quorvane/services/sync_service.h"
#include "quorvane/services/update_service.h"
#include "quorvane/services/windows_utils.h"
#include "quorvane/util/time.h"

#include <QObject>
#include <QString>
#include <QThreadPool>

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A country's name in each supported language.
struct CountryNames {
  std::string_view code;
  std::string_view en;
  std::string_view zh_cn;
  std::string_view fa;

  // The name in `language`, empty for a language without one.
  std::string_view name(std::string_view language) const;
};

// The countries whose names are shown in the interface language, by upper-case code.
extern const std::array<CountryNames, 27> COUNTRY_LOCALIZED_NAMES;

// What a node card shows: the flag of the node's effective country, its effective address and
// its last latency.
struct NodeLabel {
  std::string flag;
  std::string address;
  std::optional<std::int64_t> latency_ms;
};

// What a controller is built with besides its folders; the defaults are the program's own.
struct ControllerOptions {
  ApiClientOptions api_client;
  SyncOptions sync;
  // "Now" for the usage-check hours, the time of an ad click and the state store's calendar dates.
  util::Clock clock = util::system_now;
  // How the state store keeps the vault's key.
  std::shared_ptr<const platform::KeyProtection> key_protection = platform::host_key_protection();
  // Longest time one pass spends fetching ad pictures, however many ads the service lists.
  std::chrono::milliseconds ad_images_time_limit = std::chrono::seconds(AD_IMAGES_TIME_LIMIT_SECONDS);
};

// What a status message of the controller tells of, so that a listener knows how to word it and
// when it is over: a notice about the connection (a catalogue text), or why a connect or a
// synchronisation failed (the failure's own text, as the core or the service gave it).
enum class StatusKind { ConnectionNotice, ConnectFailure, SyncFailure };

class AppController : public QObject {
  Q_OBJECT

 public:
  explicit AppController(AppPaths paths, bool resume_connect = false, ControllerOptions options = {});
  ~AppController() override;

  // Start-up: loads the state and the language before the window exists. Answers false when an
  // elevated copy of the program was started to take over.
  bool preload();
  // Start-up, once preload has answered true: takes the vault with its cached nodes and ads,
  // which preload began to read on a worker thread so that a large vault never holds up the
  // window, adopts them (unless a synchronisation has brought newer ones meanwhile), announces
  // nodes, ads, state and connection, then saves the repaired state. Reads once: a later call
  // waits for that read and returns with the data in place.
  async::Task<void> load_cached_data();
  // The start-up synchronisation; answers false only when it had to preload and that answered false.
  async::Task<bool> initialize();
  async::Task<void> after_window_shown();
  bool should_fast_resume_connect() const;
  void start_background_initialize();
  // Run once by the application's about-to-quit: cancels the tasks and stops what runs.
  void shutdown_sync();

  // ---- connection, node addresses, selection, language and settings, measurement ----------

  // One connect attempt for the selected node; ignored while connecting unless `resume`. In TUN
  // mode it first needs administrator rights (else it hands over to an elevated copy) and no
  // other proxy program in the way. A failure to bring the core up ends in the error state and
  // is reported, not raised. An attempt that a disconnect overtakes ends quietly, in the
  // disconnect's state; any other way out without a core leaves no "connecting" behind.
  async::Task<void> connect_selected(bool resume = false);
  // Stops the core and clears the system proxy; announces "disconnected" exactly once. A cancel
  // passes on, but only after that: the stop, once asked for, goes on without this call.
  async::Task<void> disconnect();
  // The power button: ignored while connecting, disconnects when connected or in error.
  async::Task<void> toggle_connection();
  // Store the mode and rebuild a running connection with it.
  async::Task<void> set_route_mode(std::string route_mode);
  async::Task<void> set_proxy_mode(std::string proxy_mode);
  // shutdown_sync for a caller that can await: disconnects, stops the synchronisation proxy and
  // closes the service client; its failures reach the caller.
  async::Task<void> shutdown();

  // The address a node is connected, tested and shown with: the service's, a preferred one
  // from the search, or the one the user typed, as the address-source switches say.
  std::string effective_address(const NodeRecord& node);
  // The upper-case country of the effective address (empty when the node has none).
  std::string effective_country_code(const NodeRecord& node);
  NodeLabel node_label(const NodeRecord& node);
  std::string country_display_name(const NodeRecord& node);
  // Stores the address the user typed for a node (stripped; a blank one is ignored) and
  // leaves server-address mode. Takes effect at the next connect.
  void set_manual_address(const std::string& fingerprint, const std::string& address);
  // The three address-source switches. Each saves and announces the change, then either fetches
  // the service's addresses again (a forced synchronisation) or rebuilds a running connection.
  async::Task<void> set_sync_with_server_enabled(bool enabled);
  async::Task<void> set_manual_edit_enabled(bool enabled);
  async::Task<void> set_local_preferred_enabled(bool enabled);

  // Measures every node at its probe target and keeps the values on the nodes and in the cache.
  async::Task<void> test_latency();
  // Runs the preferred-address search and switches the nodes to its addresses; its failures
  // (and a cancel) reach the caller before anything is adopted.
  async::Task<void> run_local_preferred();
  async::Task<void> cancel_local_preferred();

  // ---- synchronisation, start-up tasks, usage checks, ads, updates -------------------------

  // The user's full synchronisation: adopts nodes and ads, reconnects a connection that was up,
  // then measures when the settings ask for it. A failure is announced as "failed" and raised.
  async::Task<void> sync_now(bool force = true);
  // Nodes and account data again, without ads; moves a running connection onto the new list.
  async::Task<void> sync_nodes_only();
  // The night-time hourly usage check; a count over the threshold re-synchronises the nodes.
  async::Task<void> maybe_check_usage_limit();
  // Fetches the missing ad pictures into the ads cache and notes where each lies, in `ads` and
  // in the state; saving the state is the caller's duty. A picture still missing when the pass's
  // time is up counts as failed, and is fetched by a later pass.
  async::Task<void> cache_ad_images();
  // Reports the click when a server and client id are known, then opens the ad's web link.
  async::Task<void> handle_ad_click(nlohmann::ordered_json ad);
  // The server to ask for updates: the last synchronisation's, else the last known, else the built-in one.
  std::string update_base_url() const;
  // The offer of a newer version, or none; a failed check is logged and answers none.
  async::Task<std::optional<UpdateInfo>> check_for_update();
  // The installer of `info` in the runtime folder's updates folder, verified against its checksum.
  async::Task<std::filesystem::path> download_update(UpdateInfo info, DownloadProgress progress_cb = {});
  // Starts the installer without waiting for it; a failure to start reaches the caller.
  void launch_update_installer(const std::filesystem::path& installer_path);
  // A TCP port of 127.0.0.1 that was free a moment ago; nothing holds it afterwards.
  static int _find_free_local_port();
  // Largest ad picture taken: a banner is far smaller.
  static constexpr std::int64_t AD_IMAGE_MAX_BYTES = 4 * 1024 * 1024;
  // The picture's bytes, fetched on the calling thread (a worker's) with the trusted authorities
  // and the request deadline of `client_options`, at most AD_IMAGE_MAX_BYTES; throws on every
  // failure.
  static std::string _download_ad_image_blocking(const std::string& url, const ApiClientOptions& client_options = {});

  std::string text(std::string_view key) const { return i18n.gettext(key); }
  std::string text(std::string_view key, std::initializer_list<TextArg> values) const { return i18n.gettext(key, values); }
  // The language of the loaded catalogue (an unsupported saved code shows as "en").
  const std::string& current_language() const { return i18n.language; }
  void set_language(const std::string& language);

  // The selected node, else the first node, else none.
  const NodeRecord* get_selected_node() const;
  // Selects without reconnecting: a running connection keeps its node until the next connect.
  void select_node(const std::string& fingerprint);
  void set_auto_latency(bool enabled);
  void set_close_to_tray_enabled(bool enabled);

  AppPaths paths;
  LanguageManager language_manager;
  RuntimeResourceManager resources;
  StateStore state_store;
  ApiClient api_client;
  SyncService sync_service;
  ConfigBuilder config_builder;
  LatencyService latency_service;
  LocalPreferredService local_preferred_service;
  RulesetUpdater ruleset_updater;
  UpdateService update_service;
  NotificationService notifications;
  // The operating system's side: elevation, links, the system proxy.
  WindowsUtils system;
  // The other proxy programs that TUN mode must end first.
  ProcessConflicts process_conflicts;
  // The core of the user's connection, and the short-lived local proxy of a synchronisation.
  SingboxManager singbox;
  SingboxManager sync_proxy_singbox;

  AppState state;
  NodeVault vault;
  std::vector<NodeRecord> nodes;
  // Each ad as the mapping of its record's fields.
  std::vector<nlohmann::ordered_json> ads;
  ConnectionState connection_state = ConnectionState::DISCONNECTED;
  bool resume_connect;
  I18N i18n;

 signals:
  void language_changed();
  void nodes_changed();
  void ads_changed();
  void state_changed();
  void connection_changed(const QString& state);
  void status_message(const QString& message, quorvane::StatusKind kind);
  void local_preferred_progress(const QString& line);
  void sync_finished();
  void sync_status_changed(const QString& status);
  void request_exit();

 private:
  // ---- private: connection, node addresses, measurement ------------------------------------

  // One connect attempt for `node` (none: nothing to connect), after the busy check.
  async::Task<void> _connect(std::optional<NodeRecord> node);
  // Its steps up to a running core or a reported failure; `disconnects` is the count of
  // disconnects when the attempt began.
  async::Task<void> _connect_attempt(NodeRecord node, std::uint64_t disconnects);
  // Clears the system proxy and ends the programs that hold the TUN device; false when some
  // could not be ended (announced as "disconnected").
  async::Task<bool> _prepare_tun();
  // A local proxy program that has ended (one just ended for TUN mode above all) may leave the
  // system proxy pointing at its port, and every program that follows the system proxy would
  // fail while TUN mode is up: such a setting is cleared like ours. One elsewhere stays.
  async::Task<void> _clear_unserved_local_proxy();
  // Starts the elevated copy that takes over TUN mode, which it reads from state.json: when the
  // state could not be saved, the copy would come up in the old mode, so none is started and
  // the user is told why.
  void _hand_over_to_elevated_copy(bool state_saved, const std::vector<std::string>& arguments);
  // A change that a running connection must pick up: down and up again, only when connected.
  async::Task<void> _reconnect_if_connected();
  // The daily rule-set refresh, started after each connect; a newer one replaces an older one.
  void _cancel_ruleset_update_task();
  void _schedule_ruleset_update_task();
  async::Task<void> _run_ruleset_update_task();
  // What both shut-downs end first: the rule-set task and the background start-up.
  void _cancel_background_tasks();
  // Turns the system proxy off while it points at this program's own local inbound, where the
  // core of a proxy-mode connection listens; a proxy of the user's stays as it is.
  void _clear_own_system_proxy();

  // The key of a node's typed address: stays with the node when the service changes its
  // address or server IP.
  std::string _manual_override_key(const NodeRecord& node) const;
  // The node's typed address; one stored under its fingerprint by older versions moves to the key.
  std::optional<std::string> _manual_override_value(const NodeRecord& node);
  std::optional<TextMap<std::string>> _preferred_entry_for_node(const NodeRecord& node) const;
  // The host the latency test probes.
  std::string _latency_target(const NodeRecord& node);

  // Attempts clearing the way for TUN mode: they count as connecting for a further attempt.
  int _tun_preparations_running = 0;
  // Counts the calls of disconnect(): a connect attempt that sees it change was overtaken.
  std::uint64_t _disconnects = 0;
  // The node the running connection was made with (meaningful while connected).
  std::optional<NodeRecord> _connected_node;

  // ---- private: synchronisation, start-up tasks, usage checks, ads, updates ----------------

  // Runs one synchronisation attempt directly; after a failure, once more: directly after a
  // disconnect when the connection was not down, else through a temporary local proxy.
  template <typename T>
  async::Task<T> _run_sync_with_fallback(std::function<async::Task<T>()> operation);
  // The attempt through a second core that listens as an HTTP proxy on 127.0.0.1 and carries
  // the traffic through the selected node; without a node, `first_error` stands.
  template <typename T>
  async::Task<T> _run_sync_via_temporary_proxy(std::function<async::Task<T>()> operation, std::exception_ptr first_error);
  // The ads of a synchronisation as the mappings the controller keeps.
  void adopt_ads(const std::vector<AdItem>& items);
  // Adopts a full synchronisation's nodes and ads and saves the state at once, so that it knows
  // today's synchronisation whatever happens while the ad pictures download (up to 20 s each);
  // the pictures follow, and a second save notes where they lie.
  async::Task<void> _adopt_full_sync(SyncResult result);

  // Waits for a synchronisation's turn. One runs at a time: they share the temporary proxy
  // core, the service client's proxy setting, the state and the vault. A later request waits
  // for the running one and then runs in full, since it may ask for more than that one
  // (forced, or after a change of settings). After preload, the cached data is read first.
  async::Task<async::Lock::Held> _begin_sync();
  // Takes the connection down for the running synchronisation; a working one is noted, so
  // that a failed synchronisation can bring it back.
  async::Task<void> _disconnect_for_sync();
  // After a successful synchronisation that began connected: up again on the new list.
  async::Task<void> _reconnect_after_sync();
  // After a failed synchronisation: the working connection it took down, up again on the same
  // node, unless something else has touched the connection since.
  async::Task<void> _bring_back_connection();

  // A working connection that the running synchronisation took down, and the count of
  // disconnects right after its own last one.
  struct TakenDown {
    NodeRecord node;
    std::uint64_t disconnects = 0;
  };
  std::optional<TakenDown> _sync_took_down;
  async::Lock _sync_lock;

  // The usage-check slot ("YYYY-MM-DDTHH" in UTC+8) that is due now, or none.
  std::optional<std::string> _current_usage_check_slot() const;
  void _reset_usage_resync_counter_if_needed();
  async::Task<void> _resync_nodes_for_usage_limit();

  util::Clock _clock;
  const std::chrono::milliseconds _ad_images_time_limit;
  // Counts replacements of `ads`, so that a picture pass knows whether its list is still the one shown.
  std::uint64_t _ads_generation = 0;

  void _emit_state_snapshot();
  // Puts the cached latencies on the nodes, prunes the cache and repairs the selection.
  void _apply_node_runtime_state();
  async::Task<void> _initialize_background();

  bool _should_auto_latency_after_show = false;
  bool _preloaded = false;
  bool _cached_data_loaded = false;
  async::Lock _cache_read_lock;  // held by the one read of the cached data
  // What an earlier run left in the vault, read and parsed off the GUI thread.
  struct CachedData {
    NodeVault vault;
    std::vector<NodeRecord> nodes;
    std::vector<AdItem> ads;
  };
  // Begun by preload, so that the vault is read while the window is built and first shown.
  std::optional<async::Future<CachedData>> _cached_data_read;
  void _start_reading_cached_data();
  async::TaskRef _ruleset_update_task;
  bool _resume_connect_pending = false;
  async::TaskRef _startup_background_task;
  async::TaskScope _tasks;  // its tasks die before the members they use
  // Reads the vault at start-up; waits for that on destruction, before any member it uses dies.
  QThreadPool _loader;
};

}  // namespace quorvane
