#pragma once

// Program-wide fixed values. Host names and download addresses are build settings
// (see the top-level CMakeLists.txt); everything else is fixed here.

#include "quorvane/build_settings.h"

#include <QTimeZone>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorvane {

// Languages: the catalogue files are named after these codes; comparison is exact.
inline constexpr std::array<std::string_view, 3> SUPPORTED_LANGUAGES{"en", "zh-CN", "fa"};
inline constexpr std::string_view DEFAULT_LANGUAGE = "en";
bool is_supported_language(std::string_view code);

inline constexpr std::string_view APP_VERSION = "1.2";

// Built-in servers of the service: scheme and host only, no trailing "/".
inline const std::string BOOTSTRAP_CURRENT_SERVER = build_settings::bootstrap_current_server;
inline const std::string BOOTSTRAP_SPARE_SERVER = build_settings::bootstrap_spare_server;
inline const std::array<std::string, 1> LEGACY_BOOTSTRAP_SPARE_SERVERS{build_settings::legacy_spare_server};

// Rule-set downloads on the raw-file host of the public rule-set projects.
inline const std::string GEOSITE_CN_URL =
    std::string(build_settings::ruleset_host) + "/SagerNet/sing-geosite/rule-set/geosite-cn.srs";
inline const std::string GEOIP_CN_URL =
    std::string(build_settings::ruleset_host) + "/SagerNet/sing-geoip/rule-set/geoip-cn.srs";

// Every calendar date of the program is taken in UTC+8 (no daylight saving).
inline const QTimeZone CST{8 * 3600};

inline constexpr int SYNC_RETRY_COUNT = 5;
inline constexpr int SYNC_RETRY_INTERVAL_SECONDS = 1;
// The longest one synchronisation asks the service, retries and fail-over included: enough for
// a main server that never answers and a spare that does, and the controller's second attempt
// after it still ends within a few minutes.
inline constexpr int SYNC_TIME_LIMIT_SECONDS = 120;
// The longest one synchronisation waits for the ad pictures after it.
inline constexpr int AD_IMAGES_TIME_LIMIT_SECONDS = 30;
// The most nodes a node list may hold, far above any real account: a longer list from the
// service (or in an old vault) is refused as a whole.
inline constexpr std::size_t MAX_NODE_COUNT = 10000;
inline constexpr int RULESET_RETRY_COUNT = 5;
inline constexpr int RULESET_RETRY_INTERVAL_SECONDS = 60;

inline constexpr int LATENCY_TIMEOUT_SECONDS = 5;
inline constexpr int LATENCY_GREEN_MAX = 200;
inline constexpr int LATENCY_ORANGE_MAX = 1000;

inline constexpr int USAGE_RESYNC_THRESHOLD = 90000;
inline constexpr int USAGE_RESYNC_DAILY_LIMIT = 10;
inline constexpr int USAGE_CHECK_JITTER_MAX_MINUTES = 20;

// The speed-test tool's whole argument list after its own path.
inline const std::array<std::string, 6> CFST_ARGS{"-dn", "16", "-url", build_settings::cfst_download_url, "-n", "400"};

inline constexpr std::string_view PIPE_NAME_PREFIX = "quorvane-config";

// The file names of the two outside tools, in the install's and the runtime's core folder.
#ifdef _WIN32
inline constexpr std::string_view SINGBOX_EXECUTABLE = "sing-box.exe";
inline constexpr std::string_view CFST_EXECUTABLE = "cfst.exe";
#else
inline constexpr std::string_view SINGBOX_EXECUTABLE = "sing-box";
inline constexpr std::string_view CFST_EXECUTABLE = "cfst";
#endif
inline constexpr std::string_view NODE_FINGERPRINT_SEPARATOR = "|";

}  // namespace quorvane
