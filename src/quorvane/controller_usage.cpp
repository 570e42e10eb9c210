// The controller's usage check: once per night-time hour, a query of the account's usage, and
// a node re-synchronisation (a few a day at most) when the usage has passed the threshold.

#include "quorvane/constants.h"
#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/text.h"

#include <QCryptographicHash>

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

// The delay into a slot, in whole minutes: fixed per client and hour, so that the clients of
// one hour do not all ask at its first minute.
int usage_check_jitter_minutes(const std::string& seed_id, const std::string& slot) {
  QByteArray seed = QByteArray::fromStdString(seed_id + ":" + slot);
  QByteArray digest = QCryptographicHash::hash(seed, QCryptographicHash::Sha256).toHex();
  unsigned long head = std::stoul(digest.left(8).toStdString(), nullptr, 16);
  return static_cast<int>(head % (USAGE_CHECK_JITTER_MAX_MINUTES + 1));
}

}  // namespace

std::optional<std::string> AppController::_current_usage_check_slot() const {
  QDateTime now = _clock().toTimeZone(CST);
  int hour = now.time().hour();
  if (hour < 20 && hour >= 8) return std::nullopt;
  QDateTime slot_start(now.date(), QTime(hour, 0), CST);
  std::string slot = slot_start.toString("yyyy-MM-dd'T'HH").toStdString();
  std::string seed_id = !state.client_id.empty() ? state.client_id : !vault.client_id.empty() ? vault.client_id : "quorvane";
  if (now < slot_start.addSecs(60LL * usage_check_jitter_minutes(seed_id, slot))) return std::nullopt;
  return slot;
}

void AppController::_reset_usage_resync_counter_if_needed() {
  std::string today = state_store.today_cst();
  if (state.usage_resync_date != today) {
    state.usage_resync_date = today;
    state.usage_resync_count = 0;
  }
}

async::Task<void> AppController::maybe_check_usage_limit() {
  // A null account id reads as "None" and passes: the query itself then finds no account.
  auto found = vault.account_info.find("account_id");
  if (found == vault.account_info.end() || util::strip(util::py_str(*found)).empty()) co_return;
  std::optional<std::string> slot = _current_usage_check_slot();
  if (!slot || state.usage_last_check_slot == *slot) co_return;

  // The slot is used up before the query: a failed query waits for the next hour.
  state.usage_last_check_slot = *slot;
  co_await state_store.save_state_in_background(state);

  std::optional<std::int64_t> count;
  bool failed = false;
  try {
    count = co_await sync_service.check_request_count(vault);
  } catch (const std::exception&) {
    logger.warning("Backend usage check failed: %s", failure_text(std::current_exception()));
    failed = true;
  }
  if (failed || !count || *count <= USAGE_RESYNC_THRESHOLD) co_return;
  co_await _resync_nodes_for_usage_limit();
}

async::Task<void> AppController::_resync_nodes_for_usage_limit() {
  _reset_usage_resync_counter_if_needed();
  if (state.usage_resync_count >= USAGE_RESYNC_DAILY_LIMIT) {
    state_store.save_state_later(state);
    co_return;
  }
  notifications.show(text("app.title"), text("toast.request_limit"));
  co_await sync_nodes_only();
  // A re-synchronisation that ran past midnight counts for the new day.
  _reset_usage_resync_counter_if_needed();
  state.usage_resync_count += 1;
  state_store.save_state_later(state);
}

}  // namespace quorvane
