#pragma once

// The update check against the service's version endpoint, and the download of the offered
// installer with its SHA-256 verification. Keeps no state between calls.

#include "quorvane/async/task.h"
#include "quorvane/constants.h"
#include "quorvane/paths.h"
#include "quorvane/services/api_client.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvane {

// One offer of the version endpoint.
struct UpdateInfo {
  std::string version;
  std::string download_url;
  std::string changelog;
  std::string release_date;
  std::int64_t file_size = 0;  // 0 or less: unknown
  std::string checksum;        // SHA-256 of the installer, 64 hexadecimal digits
  bool required = false;

  // Reads an answer of the version endpoint; texts are trimmed. Throws ApiError, naming the
  // field, when file_size is not a whole number.
  static UpdateInfo from_payload(const nlohmann::ordered_json& payload);
  bool operator==(const UpdateInfo&) const = default;
};

// One element of a version's comparable form: a number (its decimal digits without leading
// zeros, so that any length compares) or a lower-case word.
struct VersionPiece {
  bool is_number = false;
  std::string text;
  bool operator==(const VersionPiece&) const = default;
};
using VersionKey = std::vector<VersionPiece>;

class UpdateService {
 public:
  UpdateService(AppPaths paths, ApiClient& api_client);

  // The offer when the service offers a version newer than `current_version`, else none.
  // Throws ApiError for a failed request, "Invalid update payload" and "Missing update checksum".
  async::Task<std::optional<UpdateInfo>> check(std::string base_url, std::string current_version = std::string(APP_VERSION));

  // The server to ask: the first of `active_base`, `last_known_server` and the built-in main
  // server that is an http(s) address the installer's checksum may come from (see
  // is_protected_address), without its trailing "/" characters.
  static std::string resolve_base_url(const std::string& active_base = {}, const std::string& last_known_server = {});

  static VersionKey _version_key(const std::string& version);
  // Throws std::invalid_argument when the versions differ first at a number against a word,
  // which have no agreed order.
  static bool _is_newer(const std::string& latest, const std::string& current);

  // Downloads the installer into download_dir and returns its path once its SHA-256 matched
  // the offer's checksum; a file that does not match is deleted. The address must be https
  // (plain http only to this machine). Progress: (bytes so far, expected total or 0).
  async::Task<std::filesystem::path> download(UpdateInfo info, DownloadProgress progress_cb = {});
  static std::string _target_filename(const UpdateInfo& info);
  // Throws ApiError "Unsupported checksum format: ..." unless `expected` is blank or 64
  // characters once trimmed.
  static bool _checksum_matches(const std::string& expected, const std::string& actual_sha256);

  // Hashes the file again (on a worker thread) and compares it with `expected_checksum`, the
  // checksum of the offer it was downloaded for: the last check before the installer is
  // started, since the file sat on disk meanwhile. False when it cannot be read.
  static async::Task<bool> verify_installer(std::filesystem::path path, std::string expected_checksum);

  AppPaths paths;
  ApiClient& api_client;
  std::filesystem::path download_dir;
};

}  // namespace quorvane
