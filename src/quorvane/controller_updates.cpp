// The controller's side of program updates: which server to ask, the check, the verified
// download, and starting the installer.

#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/py_convert.h"

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

}  // namespace

// Hands both known addresses to resolve_base_url: the vault snapshot's "active_base", left empty
// when the snapshot lacks it, and the server that the last synchronisation state recorded.
std::string AppController::update_base_url() const {
  std::string active_base;
  if (auto found = vault.server_snapshot.find("active_base"); found != vault.server_snapshot.end()) {
    active_base = util::py_str(*found);
  }
  return UpdateService::resolve_base_url(active_base, state.sync_status.last_known_current_server);
}

// A failed check is logged and ends as an empty result, so a caller cannot tell it from a check
// that offered nothing. Failures that are not a std::exception still pass through to the caller.
async::Task<std::optional<UpdateInfo>> AppController::check_for_update() {
  std::optional<UpdateInfo> offer;
  try {
    offer = co_await update_service.check(update_base_url(), std::string(APP_VERSION));
  } catch (const std::exception&) {
    logger.warning("Update check failed: %s", failure_text(std::current_exception()));
  }
  co_return offer;
}

// Unlike the check, a failed download reaches the caller as an exception.
async::Task<std::filesystem::path> AppController::download_update(UpdateInfo info, DownloadProgress progress_cb) {
  co_return co_await update_service.download(std::move(info), std::move(progress_cb));
}

void AppController::launch_update_installer(const std::filesystem::path& installer_path) {
  system.start_file(installer_path);
}

}  // namespace quorvane
