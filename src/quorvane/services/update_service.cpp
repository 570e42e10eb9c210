#include "quorvane/services/update_service.h"

#include "quorvane/async/awaitables.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/address_trust.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"
#include "quorvane/util/url_split.h"

#include <QCryptographicHash>
#include <QFile>

#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace quorvane {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.update_service");
  return instance;
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool starts_with(const std::string& text, std::string_view prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The installer's checksum comes with the version answer, so that answer must come from an
// address nobody can rewrite on the way.
bool is_trusted_address(const std::string& url) {
  try {
    return util::is_protected_address(util::split_url(url));
  } catch (const util::UrlError&) {
    return false;
  }
}

// Code points of UTF-8 text.
std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The address's path without the ";" parameters of its last segment, percent-decoded.
std::string decoded_path(const std::string& url) {
  std::string path;
  try {
    path = util::split_url(url).path;
  } catch (const util::UrlError&) {
    return {};
  }
  std::size_t last_slash = path.rfind('/');
  std::size_t params = path.find(';', last_slash == std::string::npos ? 0 : last_slash);
  if (params != std::string::npos) path.erase(params);
  return util::percent_decode(path);
}

// A name that opens exactly one file in the folder it is joined to.
// Characters that no Windows file name may hold: the separators, the drive colon, the
// wildcards and redirections, and control characters (NUL above all would cut the name).
bool is_forbidden_in_file_names(char c) {
  return static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
}

// CON, PRN, AUX, NUL, COM1..9 and LPT1..9 name devices on Windows, in any letter case and with
// any extension ("nul.exe" is the device too).
bool is_device_name(const std::string& name) {
  const std::string stem = util::to_lower_ascii(name.substr(0, name.find('.')));
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// A name that Windows creates as written, directly inside the updates folder: no forbidden
// character, no device, and no trailing dot or blank, which Windows would drop.
bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.back() == '.' || name.back() == ' ') return false;
  return std::none_of(name.begin(), name.end(), is_forbidden_in_file_names) && !is_device_name(name);
}

// The service's version as part of a file name: no forbidden character or "..", so that the
// name stays inside the updates folder and can be created.
std::string file_name_part(std::string version) {
  std::erase_if(version, is_forbidden_in_file_names);
  for (std::size_t at; (at = version.find("..")) != std::string::npos;) version.erase(at, 2);
  return version;
}

std::string file_sha256(const fs::path& path) {
  QFile file(util::qpath(path));
  if (!file.open(QIODevice::ReadOnly)) return {};
  QCryptographicHash digest(QCryptographicHash::Sha256);
  if (!digest.addData(&file)) return {};
  return digest.result().toHex().toStdString();
}

}  // namespace

// ---- the offer ------------------------------------------------------------------------------

UpdateInfo UpdateInfo::from_payload(const ordered_json& payload) {
  auto text = [&payload](const char* key) { return util::strip(util::text_member(payload, key)); };
  auto member = [&payload](const char* key) {
    auto it = payload.find(key);
    return it == payload.end() ? ordered_json() : *it;
  };
  ordered_json size = member("file_size");
  UpdateInfo info;
  info.version = text("version");
  info.download_url = text("download_url");
  info.changelog = text("changelog");
  info.release_date = text("release_date");
  try {
    info.file_size = util::py_truthy(size) ? util::py_int(size) : 0;
  } catch (const util::ConversionError&) {
    throw ApiError(std::nullopt, "The version answer's \"file_size\" is not a whole number");
  }
  info.checksum = text("checksum");
  info.required = util::py_truthy(member("required"));
  return info;
}

// ---- the check ------------------------------------------------------------------------------

UpdateService::UpdateService(AppPaths paths, ApiClient& api_client)
    : paths(std::move(paths)), api_client(api_client), download_dir(this->paths.runtime_root / "updates") {}

async::Task<std::optional<UpdateInfo>> UpdateService::check(std::string base_url, std::string current_version) {
  ordered_json payload = co_await api_client.get_version(std::move(base_url));
  UpdateInfo info = UpdateInfo::from_payload(payload);
  if (info.version.empty() || info.download_url.empty()) throw ApiError(std::nullopt, "Invalid update payload");
  if (info.checksum.empty()) throw ApiError(std::nullopt, "Missing update checksum");
  if (!_is_newer(info.version, current_version)) co_return std::nullopt;
  co_return info;
}

std::string UpdateService::resolve_base_url(const std::string& active_base, const std::string& last_known_server) {
  for (const std::string& value : {active_base, last_known_server, BOOTSTRAP_CURRENT_SERVER}) {
    std::string candidate = util::strip(value);
    if (!starts_with(candidate, "http://") && !starts_with(candidate, "https://")) continue;
    if (is_trusted_address(candidate)) return without_trailing_slashes(candidate);
  }
  return without_trailing_slashes(util::strip(BOOTSTRAP_CURRENT_SERVER));
}

VersionKey UpdateService::_version_key(const std::string& version) {
  VersionKey key;
  const std::string text = util::strip(version);
  for (std::size_t at = 0; at < text.size();) {
    if (!is_ascii_alnum(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && is_ascii_alnum(text[end])) ++end;
    std::string piece = text.substr(at, end - at);
    at = end;
    if (std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      std::size_t first = piece.find_first_not_of('0');
      key.push_back({true, first == std::string::npos ? "0" : piece.substr(first)});
    } else {
      key.push_back({false, util::to_lower_ascii(piece)});
    }
  }
  if (key.empty()) key.push_back({true, "0"});
  return key;
}

bool UpdateService::_is_newer(const std::string& latest, const std::string& current) {
  VersionKey left = _version_key(latest);
  VersionKey right = _version_key(current);
  const VersionPiece zero{true, "0"};
  left.resize(std::max(left.size(), right.size()), zero);
  right.resize(left.size(), zero);
  for (std::size_t i = 0; i < left.size(); ++i) {
    const VersionPiece& a = left[i];
    const VersionPiece& b = right[i];
    if (a == b) continue;
    if (a.is_number != b.is_number) {
      throw std::invalid_argument("Cannot order version " + outside_text(latest) + " against " + current);
    }
    if (a.is_number && a.text.size() != b.text.size()) return a.text.size() > b.text.size();
    return a.text > b.text;
  }
  return false;
}

// ---- the download ---------------------------------------------------------------------------

std::string UpdateService::_target_filename(const UpdateInfo& info) {
  std::string path = decoded_path(info.download_url);
  std::string candidate;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    std::string piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") candidate = piece;
    start = end + 1;
  }
  if (is_plain_file_name(candidate)) return candidate;
  return "Quorvane-Setup-" + file_name_part(info.version) + ".exe";
}

bool UpdateService::_checksum_matches(const std::string& expected, const std::string& actual_sha256) {
  std::string normalized = util::to_lower_ascii(util::strip(expected));
  if (normalized.empty()) return false;
  if (character_count(normalized) != 64) throw ApiError(std::nullopt, "Unsupported checksum format: " + outside_text(expected));
  return normalized == util::to_lower_ascii(actual_sha256);
}

async::Task<fs::path> UpdateService::download(UpdateInfo info, DownloadProgress progress_cb) {
  // The installer is code the program will start: it comes only over a connection that
  // proves the server's identity (plain http is for a server on this machine).
  if (!is_trusted_address(info.download_url)) throw ApiError(std::nullopt, "Insecure update download address");
  fs::create_directories(download_dir);
  fs::path target = download_dir / util::to_path(util::qstr(_target_filename(info)));
  std::int64_t expected_total = info.file_size > 0 ? info.file_size : 0;
  DownloadProgress report;
  if (progress_cb) {
    report = [progress_cb, expected_total](std::int64_t downloaded, std::int64_t total) {
      progress_cb(downloaded, expected_total > 0 ? expected_total : total);
    };
  }
  std::string digest = co_await api_client.download_file(info.download_url, target, std::move(report));
  if (_checksum_matches(info.checksum, digest)) co_return target;

  std::error_code removal;
  fs::remove(target, removal);
  if (removal) logger().warning("Failed to remove invalid update file: %s", util::path_text(target));
  throw ApiError(std::nullopt, "Checksum verification failed");
}

async::Task<bool> UpdateService::verify_installer(fs::path path, std::string expected_checksum) {
  auto hash = [path] { return file_sha256(path); };
  std::string digest = co_await async::to_thread(std::move(hash));
  if (digest.empty()) co_return false;
  co_return _checksum_matches(expected_checksum, digest);
}

}  // namespace quorvane
