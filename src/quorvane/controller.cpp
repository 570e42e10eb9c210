#include "quorvane/controller.h"

#include "quorvane/constants.h"
#include "quorvane/logging_utils.h"

namespace quorvane {

namespace {
const Logger& log() {
  static const Logger logger = get_logger("quorvane.controller");
  return logger;
}
}  // namespace

AppController::AppController(AppPaths paths_in, bool resume_connect_in)
    : paths(std::move(paths_in)),
      language_manager(paths.i18n_dir),
      i18n(language_manager.load(DEFAULT_LANGUAGE)),
      resume_connect(resume_connect_in) {}

AppController::~AppController() = default;

bool AppController::preload() {
  i18n = language_manager.load(detect_system_language());
  _preloaded = true;
  emit_snapshot();
  return true;
}

void AppController::emit_snapshot() {
  emit language_changed();
  emit nodes_changed();
  emit ads_changed();
  emit state_changed();
}

bool AppController::should_fast_resume_connect() const { return _resume_pending; }

async::Task<bool> AppController::initialize() {
  if (!_preloaded && !preload()) co_return false;
  emit_snapshot();
  emit sync_finished();
  co_return true;
}

async::Task<void> AppController::after_window_shown() { co_return; }

void AppController::start_background_initialize() {
  if (_startup_task && !_startup_task.done()) return;
  _startup_task = _tasks.spawn(background_initialize(), "background-initialize");
}

async::Task<void> AppController::background_initialize() {
  try {
    co_await initialize();
  } catch (const std::exception&) {
    log().log(LogLevel::Error, std::current_exception(), "Background startup initialization failed");
  }
}

void AppController::shutdown_sync() {
  log().info("Shutting down");
  _ruleset_task.cancel();
  if (_startup_task && !_startup_task.done()) _startup_task.cancel();
}

}  // namespace quorvane
