#pragma once

// The application controller: owns the state and every service, runs the program's behaviour
// without a window, and tells the window what changed through its signals.

#include "quorvane/async/task.h"
#include "quorvane/async/task_scope.h"
#include "quorvane/i18n.h"
#include "quorvane/paths.h"

#include <QObject>
#include <QString>

#include <initializer_list>
#include <string>
#include <string_view>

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

  std::string text(std::string_view key) const { return i18n.gettext(key); }
  std::string text(std::string_view key, std::initializer_list<TextArg> values) const { return i18n.gettext(key, values); }
  const std::string& current_language() const { return i18n.language; }

  AppPaths paths;
  LanguageManager language_manager;
  I18N i18n;
  bool resume_connect;

 signals:
  void request_exit();
  void language_changed();
  void nodes_changed();
  void ads_changed();
  void state_changed();
  void sync_finished();
  void connection_changed(const QString& state);
  void status_message(const QString& message);
  void local_preferred_progress(const QString& line);
  void sync_status_changed(const QString& status);

 private:
  void emit_snapshot();
  async::Task<void> background_initialize();

  bool _preloaded = false;
  bool _resume_pending = false;
  bool _auto_latency_pending = false;
  async::TaskRef _startup_task;
  async::TaskRef _ruleset_task;
  async::TaskScope _tasks;  // last: its tasks die before the members they use
};

}  // namespace quorvane
