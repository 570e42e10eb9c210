/*
 * Turns JSON from the service into node, account and ad records, with a different tolerance for
 * each: one unreadable node fails its list, an unreadable account fails the call, and an
 * unreadable ad is dropped while the others stay. Node items pass through parse_node_payload to
 * parse_vless_record, which splits the link and hashes the key fields into a fingerprint. In the
 * list and account readers, conversion errors are caught and thrown again as PayloadError with the
 * place in the text.
 */
#include "quorvane/services/node_parser.h"

#include "quorvane/constants.h"
#include "quorvane/logging_utils.h"
#include "quorvane/util/py_convert.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"
#include "quorvane/util/url_split.h"

#include <QCryptographicHash>

#include <algorithm>

namespace quorvane {

using Json = nlohmann::ordered_json;

namespace {

// The pointer leads into `object`, so it must not outlive it. Null means the key is absent; a
// member holding JSON null gives a non-null pointer.
const Json* member(const Json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// An integer member: `fallback` when missing or empty (false, null, 0, "", [] or {}).
std::int64_t integer_or(const Json& object, const char* key, std::int64_t fallback) {
  const Json* value = member(object, key);
  return value && util::py_truthy(*value) ? util::py_int(*value) : fallback;
}

// The first value of a query parameter, empty when there is none.
std::string first_value(const std::vector<std::pair<std::string, std::string>>& query, std::string_view name) {
  const auto found = std::find_if(query.begin(), query.end(), [name](const auto& pair) { return pair.first == name; });
  return found == query.end() ? std::string() : found->second;
}

const Logger& logger() {
  static const Logger instance = get_logger("quorvane.services.node_parser");
  return instance;
}

// An ad's number: `fallback` when missing or empty; a value that is no integer fails the ad,
// naming the field only (the value is the service's text, of any length).
std::int64_t ad_number(const Json& ad, const char* key, std::int64_t fallback) {
  try {
    return integer_or(ad, key, fallback);
  } catch (const std::exception&) {
    throw PayloadError(std::string(key) + " is no integer");
  }
}

AdItem ad_from(const Json& item) {
  AdItem ad;
  ad.id = util::text_member(item, "id");
  ad.image_url = util::text_member(item, "image_url");
  ad.target_url = util::text_member(item, "target_url");
  ad.title = util::text_member(item, "title");
  // An absent flag leaves AdItem's default, but a present null, 0 or "" turns the ad off.
  if (const Json* enabled = member(item, "enabled")) ad.enabled = util::py_truthy(*enabled);
  ad.sort_order = ad_number(item, "sort_order", 0);
  // 0 counts as not given, so even an explicit 0 leaves AdItem's own default in place.
  if (std::int64_t seconds = ad_number(item, "display_seconds", 0); seconds != 0) ad.display_seconds = seconds;
  if (const Json* clicks = member(item, "click_count"); clicks && !clicks->is_null()) {
    ad.click_count = ad_number(item, "click_count", 0);
  }
  if (const Json* clicked = member(item, "last_clicked_at")) ad.last_clicked_at = *clicked;
  return ad;
}

}  // namespace

std::vector<NodeRecord> parse_node_payload(const std::vector<Json>& items) {
  if (items.size() > MAX_NODE_COUNT) {
    throw PayloadError("The node list holds " + std::to_string(items.size()) + " nodes; at most " +
                       std::to_string(MAX_NODE_COUNT) + " are accepted");
  }
  std::vector<NodeRecord> records;
  records.reserve(items.size());
  for (std::size_t position = 0; position < items.size(); ++position) {
    const Json& item = items[position];
    try {
      // Thrown inside the try so that the handler below adds the position, as in "Node item 3
      // cannot be read: not an object".
      if (!item.is_object()) throw PayloadError("not an object");
      const std::string config = util::strip(util::text_member(item, "config"));
      // Skipped before the index is read, so a bad index on an item without a link does not fail
      // the list.
      if (config.empty()) continue;
      // The fallback counts the records kept, not the items: with no indices given and the second
      // of three links empty, the nodes get 1 and 2. Only an absent index falls back; a present
      // null goes to py_int.
      const Json* index = member(item, "index");
      records.push_back(parse_vless_record(config, index ? util::py_int(*index) : static_cast<std::int64_t>(records.size()) + 1,
                                           util::unicode_upper(util::text_member(item, "country_code")),
                                           util::text_member(item, "country_name"), util::text_member(item, "server_ip"),
                                           util::text_member(item, "name")));
    } catch (const std::exception& error) {
      throw PayloadError("Node item " + std::to_string(position + 1) + " cannot be read: " + error.what());
    }
  }
  return records;
}

std::vector<NodeRecord> parse_node_payload(const Json& items) {
  if (!items.is_array()) throw PayloadError("The node list is not an array");
  // The array type of ordered_json is a std::vector of ordered_json, so the list is passed on by
  // reference, without a copy.
  return parse_node_payload(items.get_ref<const Json::array_t&>());
}

NodeRecord parse_vless_record(const std::string& config, std::int64_t index, const std::string& country_code,
                              const std::string& country_name, const std::string& server_ip,
                              const std::string& display_name) {
  const util::SplitUrl link = util::split_url(config);
  const auto query = util::parse_form_query(link.query);
  NodeRecord node;
  node.index = index;
  // Parts the link lacks become "" or 0 instead of failing; only a link that cannot be split
  // throws.
  node.uuid = link.username().value_or("");
  node.address = link.hostname().value_or("");
  node.port = link.port().value_or(0);
  node.host = first_value(query, "host");
  node.path = util::percent_decode(first_value(query, "path"));
  node.country_code = util::unicode_upper(country_code);
  node.country_name = country_name;
  node.server_ip = server_ip;
  node.raw_config = config;
  node.display_name = display_name;

  // The node's identity: its key fields joined, unescaped. The server IP stands in for the
  // address only here, when the service gave one.
  const std::string separator(NODE_FINGERPRINT_SEPARATOR);
  // The order, the separator and the index all count: the same link under another index is another
  // node, and changing any of them here changes the fingerprints. Without a server IP the address
  // appears twice. The country and display names are left out, so renaming a node keeps its
  // identity.
  const std::string payload = std::to_string(node.index) + separator + node.uuid + separator + node.address +
                              separator + (server_ip.empty() ? node.address : server_ip) + separator +
                              std::to_string(node.port) + separator + node.host + separator + node.path + separator +
                              node.country_code;
  node.fingerprint = QCryptographicHash::hash(QByteArray::fromStdString(payload), QCryptographicHash::Sha256)
                         .toHex()
                         .toStdString();
  return node;
}

std::optional<AccountInfo> account_from_payload(const Json& payload) {
  // Tested before the type, so an empty array or text means no account, while a non-empty array
  // throws.
  if (!util::py_truthy(payload)) return std::nullopt;
  if (!payload.is_object()) throw PayloadError("The account payload is not an object");
  const Json* account_id = member(payload, "account_id");
  if (account_id == nullptr || !util::py_truthy(*account_id)) return std::nullopt;
  try {
    AccountInfo account{.account_id = util::py_str(*account_id), .raw_node_index = integer_or(payload, "raw_node_index", 0)};
    // Absent, null or empty leaves the list empty; a single element that cannot be converted fails
    // the whole account.
    if (const Json* indices = member(payload, "node_indices"); indices && util::py_truthy(*indices)) {
      if (!indices->is_array()) throw PayloadError("node_indices is not an array");
      for (const auto& element : *indices) account.node_indices.push_back(util::py_int(element));
    }
    return account;
  } catch (const std::exception& error) {
    throw PayloadError(std::string("The account payload cannot be read: ") + error.what());
  }
}

std::vector<AdItem> ads_from_payload(const Json& payload) {
  const Json* list = &payload;
  // An object without "items" makes `list` null, which the next test turns into an empty result.
  if (payload.is_object()) list = member(payload, "items");
  if (!list || !list->is_array()) return {};
  std::vector<AdItem> ads;
  for (std::size_t position = 0; position < list->size(); ++position) {
    const Json& item = (*list)[position];
    if (!item.is_object()) continue;
    try {
      ads.push_back(ad_from(item));
    } catch (const PayloadError& error) {
      logger().warning("Ad %d cannot be read and is skipped: %s", position + 1, error.what());
    }
  }
  // An ad without a sort_order counts as 0, so it comes after -1 and before 1.
  std::stable_sort(ads.begin(), ads.end(), [](const AdItem& a, const AdItem& b) { return a.sort_order < b.sort_order; });
  return ads;
}

std::string flag_emoji(std::string_view country_code) {
  // Upper case comes first because the offset below fits only "A" to "Z": "de" becomes D (68) and
  // E (69), which give U+1F1E9 and U+1F1EA.
  const QList<uint> letters = util::qstr(country_code).toUpper().toUcs4();
  if (letters.size() != 2 || !QChar::isLetter(letters[0]) || !QChar::isLetter(letters[1])) return "🌐";
  // Regional indicator symbols: "A" (U+0041) becomes U+1F1E6, and so on.
  const char32_t flag[] = {static_cast<char32_t>(letters[0] + 127397), static_cast<char32_t>(letters[1] + 127397)};
  return QString::fromUcs4(flag, 2).toStdString();
}

}  // namespace quorvane
