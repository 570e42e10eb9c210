/*
 * Checks the plain data records, their JSON forms and the enumerations that compare with text.
 * Records are filled by hand, turned into ordered JSON by to_dict and written with dump_json, so a
 * comparison covers member order, spacing and defaults at once. NodeVault is also read back
 * through from_dict, which fills in missing members and rejects those of the wrong kind. Changing
 * the order of fields or a default value changes the expected strings here.
 */
#include "quorvane/models.h"

#include "quorvane/util/json_writer.h"
#include "quorvane/util/py_convert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane;
using nlohmann::ordered_json;

namespace {

// ordered_json iterates in insertion order, so the result shows the order in which the members
// were written.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(Enumerations, ValuesCompareExactlyWithText) {
  EXPECT_EQ(RouteMode::RULES.value(), "rules");
  EXPECT_EQ(RouteMode::GLOBAL.value(), "global");
  EXPECT_EQ(ProxyMode::TUN.value(), "tun");
  EXPECT_EQ(ConnectionState::ERROR.value(), "error");

  // The comparison works with text on either side. It neither folds case nor trims, so "TUN" and
  // "tun " are both unequal.
  EXPECT_TRUE(ProxyMode::TUN == "tun");
  EXPECT_TRUE(std::string("tun") == ProxyMode::TUN);
  EXPECT_FALSE(ProxyMode::TUN == "TUN");
  EXPECT_FALSE(ProxyMode::TUN == "tun ");
  EXPECT_FALSE(ProxyMode::TUN == ProxyMode::PROXY);
  EXPECT_TRUE(ConnectionState::CONNECTED != ConnectionState::CONNECTING);
}

TEST(Enumerations, ParseFromValue) {
  EXPECT_EQ(ProxyMode::from_value("tun"), ProxyMode::TUN);
  EXPECT_EQ(ConnectionState::from_value("disconnected"), ConnectionState::DISCONNECTED);
  EXPECT_EQ(RouteMode::from_value("global"), RouteMode::GLOBAL);
  // Parsing is as strict as comparing: other case, empty text or a value of no such state gives an
  // empty optional and no exception.
  EXPECT_FALSE(ProxyMode::from_value("TUN").has_value());
  EXPECT_FALSE(RouteMode::from_value("").has_value());
  EXPECT_FALSE(ConnectionState::from_value("proxy").has_value());
}

TEST(Records, AdMappingFormHasTenMembersInFieldOrder) {
  // The fields left out show the defaults: an ad is enabled with sort order 0.
  AdItem ad{.id = "a", .image_url = "https://img", .target_url = "https://go"};
  ordered_json form = ad.to_dict();
  EXPECT_EQ(keys_of(form), (std::vector<std::string>{"id", "image_url", "target_url", "title", "enabled", "sort_order",
                                                     "display_seconds", "click_count", "last_clicked_at", "cache_file"}));
  // Optional fields without a value are written as null and not left out, so the form has the same
  // ten members whatever is set.
  EXPECT_EQ(dump_json(form, JsonStyle::OneLine),
            R"({"id": "a", "image_url": "https://img", "target_url": "https://go", "title": "", "enabled": true, )"
            R"("sort_order": 0, "display_seconds": null, "click_count": null, "last_clicked_at": null, "cache_file": null})");

  // A deep copy: changing the form does not reach the record.
  form["title"] = "changed";
  EXPECT_EQ(ad.title, "");
}

TEST(Records, MappingFormsKeepFieldOrder) {
  // A latency of -1 is a set value and is written as the number. raw_config and display_name are
  // left out here and come back as empty strings.
  NodeRecord node{.index = 3, .uuid = "u", .address = "a", .port = 443, .host = "h", .path = "/p",
                  .country_code = "JP", .country_name = "Japan", .server_ip = "", .fingerprint = "f",
                  .latency_ms = -1};
  EXPECT_EQ(dump_json(node.to_dict(), JsonStyle::OneLine),
            R"({"index": 3, "uuid": "u", "address": "a", "port": 443, "host": "h", "path": "/p", )"
            R"("country_code": "JP", "country_name": "Japan", "server_ip": "", "fingerprint": "f", )"
            R"("raw_config": "", "display_name": "", "latency_ms": -1})");

  // The indices keep the order they were given in, [2, 1], and are not sorted.
  AccountInfo account{.account_id = "acc", .node_indices = {2, 1}};
  EXPECT_EQ(dump_json(account.to_dict(), JsonStyle::OneLine),
            R"({"account_id": "acc", "raw_node_index": 0, "node_indices": [2, 1]})");

  LocalPreferredResult result;
  result.entries.push_back({{"address", "1.1.1.1"}, {"country_code", "US"}, {"colo", "SJC"}});
  result.by_country["US"] = {"1.1.1.1"};
  result.address_meta["1.1.1.1"] = {{"country_code", "US"}, {"colo", "SJC"}};
  result.address_meta["0.0.0.9"] = {};
  EXPECT_EQ(dump_json(result.to_dict(), JsonStyle::OneLine),
            R"({"entries": [{"address": "1.1.1.1", "country_code": "US", "colo": "SJC"}], )"
            R"("by_country": {"US": ["1.1.1.1"]}, "address_meta": {"1.1.1.1": {"country_code": "US", "colo": "SJC"}, )"
            R"("0.0.0.9": {}}, "last_updated": null})");

  // The two kinds of unset field differ: the missing time is null, the missing server an empty
  // string.
  SyncStatus status{.last_successful_sync_date = "2024-05-01", .last_known_current_server = "https://a"};
  EXPECT_EQ(dump_json(status.to_dict(), JsonStyle::OneLine),
            R"({"last_successful_sync_at": null, "last_successful_sync_date": "2024-05-01", )"
            R"("last_known_current_server": "https://a", "last_known_spare_server": ""})");
}

// The plaintext that is encrypted into vault.bin: one line, ", " and ": ", non-ASCII kept.
TEST(NodeVaultDocument, OneLineForm) {
  NodeVault vault;
  vault.client_id = "windows-0f8fad5b-d9cb-469f-a165-70867728950e";
  vault.generated_at = "2024-05-01T09:30:05+08:00";
  // Nodes are held as JSON as they came, not as NodeRecord, so config stays ahead of index.
  vault.nodes.push_back(ordered_json::parse(R"({"config": "vless://u@h:1", "index": 1, "country_name": "日本"})"));
  vault.account_info = ordered_json::parse(R"({"account_id": "acc", "raw_node_index": 0, "node_indices": [1]})");
  vault.server_snapshot = ordered_json::parse(R"({"active_base": "https://a", "current_server": "https://a"})");
  EXPECT_EQ(dump_json(vault.to_dict(), JsonStyle::OneLine),
            R"({"client_id": "windows-0f8fad5b-d9cb-469f-a165-70867728950e", "generated_at": "2024-05-01T09:30:05+08:00", )"
            R"("nodes": [{"config": "vless://u@h:1", "index": 1, "country_name": "日本"}], )"
            R"("account_info": {"account_id": "acc", "raw_node_index": 0, "node_indices": [1]}, "ads": [], )"
            R"("server_snapshot": {"active_base": "https://a", "current_server": "https://a"}})");
  // An empty vault still has all six members, with empty arrays and objects; only generated_at is
  // null.
  EXPECT_EQ(dump_json(NodeVault::empty().to_dict(), JsonStyle::OneLine),
            R"({"client_id": "", "generated_at": null, "nodes": [], "account_info": {}, "ads": [], "server_snapshot": {}})");
}

TEST(NodeVaultDocument, ReadsMembersInAnyOrderAndWritesFieldOrder) {
  auto document = ordered_json::parse(
      R"({"extra": 1, "ads": [{"id": "x"}], "server_snapshot": {"b": 1, "a": 2}, "client_id": 42, "generated_at": 7})");
  NodeVault vault = NodeVault::from_dict(document);
  // The client id is turned into text, so the number 42 becomes "42".
  EXPECT_EQ(vault.client_id, "42");
  EXPECT_EQ(vault.generated_at, 7);  // kept unconverted
  // The unknown member "extra" is dropped and the missing ones are filled in. The vault's own
  // order replaces the order of the input.
  EXPECT_EQ(keys_of(vault.to_dict()),
            (std::vector<std::string>{"client_id", "generated_at", "nodes", "account_info", "ads", "server_snapshot"}));
  // Inside a member the order of the input stays: b before a.
  EXPECT_EQ(keys_of(vault.server_snapshot), (std::vector<std::string>{"b", "a"}));
  // Writing a vault and reading it back gives an equal one, including the unconverted number in
  // generated_at.
  EXPECT_EQ(NodeVault::from_dict(vault.to_dict()), vault);

  // The vault owns what it holds.
  document["ads"][0]["id"] = "changed";
  EXPECT_EQ(vault.ads[0]["id"], "x");

  EXPECT_EQ(NodeVault::from_dict(ordered_json::object()), NodeVault::empty());
  // A null client id counts as empty text. The four container members are not that lenient: the
  // next test expects a null there to throw.
  EXPECT_EQ(NodeVault::from_dict(ordered_json::parse(R"({"client_id": null})")).client_id, "");
}

TEST(NodeVaultDocument, WrongKindsFailTheWholeDocument) {
  // A missing member is fine, but one that is present with the wrong kind throws, null included:
  // {} gives an empty vault while {"nodes": null} fails. The first three cases are documents that
  // are no object at all.
  for (const char* text : {R"([])", R"("vault")", R"(null)", R"({"nodes": null})", R"({"nodes": 3})",
                           R"({"ads": true})", R"({"ads": "abc"})", R"({"account_info": null})",
                           R"({"account_info": [1]})", R"({"server_snapshot": 0})", R"({"server_snapshot": "x"})"}) {
    SCOPED_TRACE(text);
    // The call throws instead of returning a vault with the bad member left empty.
    EXPECT_THROW(NodeVault::from_dict(ordered_json::parse(text)), util::ConversionError);
  }
}

}  // namespace
