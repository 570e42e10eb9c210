// The controller's ads: their pictures in the ads cache, and the user's clicks.

#include "quorvane/async/awaitables.h"
#include "quorvane/controller.h"
#include "quorvane/errors.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/atomic_file.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"
#include "quorvane/util/time.h"
#include "quorvane/util/url_split.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace quorvane {

namespace {

const Logger logger = get_logger("quorvane.controller");

// Some picture hosts answer browsers only.
const RequestHeaders AD_IMAGE_HEADERS = {
    {"User-Agent",
     "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36"},
    {"Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.9,zh-CN;q=0.8,zh;q=0.7"},
};
constexpr std::chrono::seconds AD_IMAGE_TIMEOUT{20};

// Scheme and authority as written, or none when the address lacks either.
std::optional<std::string> origin_of(const std::string& url) {
  util::SplitUrl parts = util::split_url(url);
  if (parts.scheme.empty() || parts.netloc.empty()) return std::nullopt;
  return parts.scheme + "://" + parts.netloc;
}

// The suffix of the last segment of the address's path, from its last dot when that dot is
// neither the segment's first nor its last character; ".img" otherwise.
std::string picture_suffix(const std::string& url) {
  std::string path = util::split_url(url).path;
  std::string segment = path.substr(path.rfind('/') + 1);
  auto dot = segment.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == segment.size()) return ".img";
  return segment.substr(dot);
}

// Names that Windows opens as a device wherever they stand, also with an extension: "CON",
// "nul.png", "COM1.img" (letters in any case; trailing blanks before the dot do not count).
bool is_device_name(const std::string& name) {
  std::string stem = util::to_upper_ascii(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  if (stem.size() < 4 || (!stem.starts_with("COM") && !stem.starts_with("LPT"))) return false;
  const std::string number = stem.substr(3);
  // Superscript one to three count as digits there.
  return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\u00B9" || number == "\u00B2" ||
         number == "\u00B3";
}

// The picture is written only directly inside the cache folder, under a name that means
// exactly what it says: no separator, no drive colon, no control character (a NUL would cut
// the name short), no device.
bool is_plain_file_name(const std::string& name) {
  for (unsigned char c : name) {
    if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return !is_device_name(name);
}

}  // namespace

void AppController::adopt_ads(const std::vector<AdItem>& items) {
  ads.clear();
  for (const AdItem& item : items) ads.push_back(item.to_dict());
  ++_ads_generation;
}

std::string AppController::_download_ad_image_blocking(const std::string& url, const ApiClientOptions& client_options) {
  RequestHeaders headers = AD_IMAGE_HEADERS;
  if (std::optional<std::string> origin = origin_of(url)) headers.emplace_back("Referer", *origin);
  ApiClientOptions options;
  options.extra_ca_certificates = client_options.extra_ca_certificates;
  options.connect_timeout = AD_IMAGE_TIMEOUT;
  options.transfer_timeout = AD_IMAGE_TIMEOUT;
  options.request_deadline = client_options.request_deadline;
  return blocking_get(url, headers, options, AD_IMAGE_MAX_BYTES);
}

async::Task<void> AppController::cache_ad_images() {
  // The pass works on the list as it began; its notes reach `ads` only while no synchronisation
  // has replaced that list meanwhile.
  std::vector<ordered_json> items = ads;
  const std::uint64_t generation = _ads_generation;
  const ApiClientOptions client_options = api_client.options();
  // The pictures come from addresses the service names: together they get one time limit, so
  // that a host that answers slowly, for many ads, cannot hold the synchronisation up.
  const auto pass_deadline = std::chrono::steady_clock::now() + _ad_images_time_limit;

  for (std::size_t i = 0; i < items.size(); ++i) {
    ordered_json& ad = items[i];
    const std::string image_url = util::text_member(ad, "image_url");
    const std::string id = util::text_member(ad, "id");
    if (image_url.empty() || id.empty()) continue;

    // Every failure of one ad stays with that ad: an address that cannot be read, a file that
    // cannot be looked at (a name too long for the system), the fetch, the write.
    fs::path file;
    std::exception_ptr failure;
    try {
      std::string name = id + picture_suffix(image_url);
      if (!is_plain_file_name(name)) continue;
      file = paths.ads_cache_dir / util::to_path(util::qstr(name));
      if (!fs::exists(file)) {
        const std::chrono::milliseconds left = util::time_left(pass_deadline);
        if (left.count() <= 0) throw std::runtime_error("No time left in this pass");
        ApiClientOptions options = client_options;
        options.request_deadline = std::min(options.request_deadline, left);
        auto fetch = [image_url, options] { return _download_ad_image_blocking(image_url, options); };
        std::string bytes = co_await async::to_thread(std::move(fetch));
        // Off the window's thread, through a temporary file: a write cut short must never look
        // like a cached picture.
        auto write = [file, bytes = std::move(bytes)] { util::write_file_atomically(file, bytes); };
        co_await async::to_thread(std::move(write));
      }
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) {
      logger.warning("Failed to cache ad image %s: %s", outside_text(image_url), failure_text(failure));
      ad["cache_file"] = nullptr;
      ad["image_failed"] = true;
    } else {
      ad["cache_file"] = util::path_text(file);
      ad["image_failed"] = false;
    }
    if (generation == _ads_generation && i < ads.size()) ads[i] = ad;
  }
  state.ads_state["items"] = ordered_json(ads);
}

async::Task<void> AppController::handle_ad_click(ordered_json ad) {
  std::string base_url = util::text_member(vault.server_snapshot, "active_base");
  if (base_url.empty()) base_url = state.sync_status.last_known_current_server;
  if (!base_url.empty() && !state.client_id.empty()) {
    std::exception_ptr failure;
    try {
      ordered_json report = {{"ad_id", util::text_member(ad, "id")},
                             {"client_id", state.client_id},
                             {"clicked_at", util::iso_local_timestamp(_clock())}};
      co_await api_client.upload_ad_click(base_url, std::move(report));
    } catch (const std::exception&) {
      failure = std::current_exception();
    }
    if (failure) logger.warning("Ad click upload failed: %s", failure_text(failure));
  }
  // Only a web link leaves the program; a local path or another scheme is never handed on.
  const std::string target = util::text_member(ad, "target_url");
  if (!target.empty() && WindowsUtils::is_web_address(target)) system.open_url(target);
}

}  // namespace quorvane
