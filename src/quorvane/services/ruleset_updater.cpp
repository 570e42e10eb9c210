#include "quorvane/services/ruleset_updater.h"

#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/services/api_client.h"
#include "quorvane/util/atomic_file.h"

#include <exception>
#include <stdexcept>

namespace quorvane {

namespace {

const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.ruleset_updater");
  return instance;
}

// A download that is not a rule set (an error page served with status 200, a portal's login
// page) would leave the proxy core unable to start; such an attempt fails instead.
void require_rule_set(const std::string& content, const std::string& url) {
  if (!is_binary_rule_set(content)) throw std::runtime_error("Not a sing-box binary rule set: " + url);
}

}  // namespace

bool is_binary_rule_set(std::string_view content) {
  if (content.size() < 6 || content.substr(0, 3) != "SRS" || content[3] == '\0') return false;
  // RFC 1950: deflate with a window of at most 32 KiB, and a header that is a multiple of 31.
  auto cmf = static_cast<unsigned char>(content[4]);
  auto flg = static_cast<unsigned char>(content[5]);
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

RulesetUpdater::RulesetUpdater(AppPaths paths, ApiClient& api_client, RulesetUpdaterOptions options)
    : paths(std::move(paths)), api_client(api_client), options(std::move(options)) {}

std::string RulesetUpdater::_today() const { return util::cst_date(options.clock()); }

void RulesetUpdater::_write_atomic(const std::filesystem::path& path, std::string_view content) {
  util::PendingFile(path, content).commit();
}

async::Task<bool> RulesetUpdater::update_if_due(AppState& state, bool vpn_connected) {
  const std::string today = _today();
  const DocumentText& last = state.last_ruleset_update_date;
  if (last.is_string() && last.get<std::string>() == today) co_return false;
  if (!vpn_connected) co_return false;
  bool success = co_await _update_once();
  // The date the call began with, even when midnight passed during the attempts.
  if (success) state.last_ruleset_update_date = today;
  co_return success;
}

async::Task<bool> RulesetUpdater::_update_once() {
  for (int attempt = 0; attempt < options.retry_count; ++attempt) {
    std::exception_ptr failure;
    try {
      std::string geosite = co_await api_client.download_bytes(options.geosite_url);
      std::string geoip = co_await api_client.download_bytes(options.geoip_url);
      require_rule_set(geosite, options.geosite_url);
      require_rule_set(geoip, options.geoip_url);
      // No await between the two writes: a cancellation never finds one file replaced alone.
      _write_atomic(paths.runtime_core_dir / "geosite-cn.srs", geosite);
      _write_atomic(paths.runtime_core_dir / "geoip-cn.srs", geoip);
      co_return true;
    } catch (const std::exception&) {
      failure = std::current_exception();  // cancellation is no std::exception: it passes
    }
    logger().warning("Ruleset update failed: %s", failure_text(failure));
    if (attempt + 1 < options.retry_count) co_await options.pause(options.retry_interval);
  }
  co_return false;
}

}  // namespace quorvane
