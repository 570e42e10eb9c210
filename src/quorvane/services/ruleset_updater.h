#pragma once

// Refreshes the two routing rule sets in the runtime core folder from their public source, at
// most once per UTC+8 day and only while the connection is up. The proxy core loads these
// files at its next start, so only content that is a binary rule set replaces them.

#include "quorvane/async/awaitables.h"
#include "quorvane/async/task.h"
#include "quorvane/constants.h"
#include "quorvane/models.h"
#include "quorvane/paths.h"
#include "quorvane/util/time.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvane {

class ApiClient;

struct RulesetUpdaterOptions {
  std::string geosite_url = GEOSITE_CN_URL;
  std::string geoip_url = GEOIP_CN_URL;
  int retry_count = RULESET_RETRY_COUNT;
  std::chrono::milliseconds retry_interval = std::chrono::seconds(RULESET_RETRY_INTERVAL_SECONDS);
  async::Sleeper pause = async::sleep_for;  // tests pass their own
  util::Clock clock = util::system_now;
};

// Whether `content` begins like a sing-box binary rule set: "SRS", a version byte other than
// 0, then the header of the zlib stream that holds the rules.
bool is_binary_rule_set(std::string_view content);

class RulesetUpdater {
 public:
  RulesetUpdater(AppPaths paths, ApiClient& api_client, RulesetUpdaterOptions options = {});

  // Downloads and replaces both rule sets when the last update was not today (UTC+8) and the
  // connection is up. True when both files were written; then the state's
  // last_ruleset_update_date is today's date, and saving the state is the caller's duty.
  // The caller keeps `state` alive until the task ends.
  async::Task<bool> update_if_due(AppState& state, bool vpn_connected);

  // Up to retry_count attempts of: download both, check both, write both.
  async::Task<bool> _update_once();
  // Writes `content` to a temporary file of its own beside `path` and renames it over `path`.
  // Creates no folder; a failed write leaves no temporary file behind.
  static void _write_atomic(const std::filesystem::path& path, std::string_view content);
  std::string _today() const;

  AppPaths paths;
  ApiClient& api_client;
  // The download addresses, the retries with their pauses, and the clock.
  RulesetUpdaterOptions options;
};

}  // namespace quorvane
