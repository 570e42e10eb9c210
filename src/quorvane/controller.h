#pragma once

// The application controller: owns the state and every service, runs the program's behaviour
// without a window, and tells the window what changed through its signals.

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
#include "quorvane/services/ruleset_updater.h"
#include "quorvane/services/runtime_resources.h"
#include "quorvane/services/singbox_manager.h"
#include "quorvane/services/state_store.h"
#include "quorvane/services/sync_service.h"
#include "quorvane/services/update_service.h"
#include "quorvane/services/windows_utils.h"

#include <QObject>
#include <QString>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class AppController : public QObject {
  Q_OBJECT

 public:
  explicit AppController(AppPaths paths, bool resume_connect = false);
  ~AppController() override;

  // Start-up: loads the state, the vault and the language before the window exists. Answers
  // false when an elevated copy of the program was started to take over.
  bool preload();
  // The start-up synchronisation; answers false only when it had to preload and that answered false.
  async::Task<bool> initialize();
  async::Task<void> after_window_shown();
  bool should_fast_resume_connect() const;
  void start_background_initialize();
  // Run once by the application's about-to-quit: cancels the tasks and stops what runs.
  void shutdown_sync();

  // ---- connection, node addresses, selection, language and settings, measurement ----------

  // ---- synchronisation, start-up tasks, usage checks, ads, updates -------------------------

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
  void status_message(const QString& message);
  void local_preferred_progress(const QString& line);
  void sync_finished();
  void sync_status_changed(const QString& status);
  void request_exit();

 private:
  // ---- private: connection, node addresses, measurement ------------------------------------

  // ---- private: synchronisation, start-up tasks, usage checks, ads, updates ----------------

  void _emit_state_snapshot();
  // Puts the cached latencies on the nodes, prunes the cache and repairs the selection.
  void _apply_node_runtime_state();
  void adopt_cached_nodes_and_ads();
  async::Task<void> _initialize_background();

  bool _should_auto_latency_after_show = false;
  bool _preloaded = false;
  async::TaskRef _ruleset_update_task;
  bool _resume_connect_pending = false;
  async::TaskRef _startup_background_task;
  async::TaskScope _tasks;  // last: its tasks die before the members they use
};

}  // namespace quorvane
