#pragma once

// Turns what the service sends (node items with their vless links, the account object, the ad
// list) into records, and gives each node the fingerprint by which the program knows it.

#include "quorvane/models.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A payload that cannot be read as a whole; the text names the item and the cause.
class PayloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node list, in order; items with an empty link are skipped. A list of more than
// MAX_NODE_COUNT items, or the first item that cannot be read (not an object, an index that is
// no integer, a link that cannot be split), fails the whole list with PayloadError.
std::vector<NodeRecord> parse_node_payload(const std::vector<nlohmann::ordered_json>& items);
// The same for the list as a JSON value, which must be an array.
std::vector<NodeRecord> parse_node_payload(const nlohmann::ordered_json& items);

// One node from its link and item fields; throws util::UrlError for a link that cannot be split.
NodeRecord parse_vless_record(const std::string& config, std::int64_t index, const std::string& country_code,
                              const std::string& country_name, const std::string& server_ip,
                              const std::string& display_name);

// The account, or none when the payload (null for absent) or its account_id is empty. Throws
// PayloadError when a number in it cannot be converted.
std::optional<AccountInfo> account_from_payload(const nlohmann::ordered_json& payload);

// The ads of the ad answer object (its "items") or of an array, sorted by sort_order with ties in
// payload order. Ads never fail what carries them: elements that are not objects are skipped,
// an ad with a number that cannot be converted is skipped with a warning, and a list that is
// no array (absent, null, anything else) gives no ads.
std::vector<AdItem> ads_from_payload(const nlohmann::ordered_json& payload);

// The flag of a two-letter code (regional indicator symbols), else the globe "🌐".
std::string flag_emoji(std::string_view country_code);

}  // namespace quorvane
