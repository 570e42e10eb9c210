/*
 * Checks how an AppState is read from a JSON document and written back. A document passes through
 * read() into a state, which is then compared field by field, as a whole, or as the one-line JSON
 * text that to_dict() gives. Missing members keep their defaults, present ones are converted much
 * as Python's bool, int, str and dict would do it, and unknown ones are dropped. A value that
 * cannot be converted fails the whole reading with util::ConversionError, so no half-read state
 * comes out.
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

// The text must be valid JSON: a syntax error throws the parser's own exception type, which the
// test of refused values would not accept.
AppState read(const std::string& document) { return AppState::from_dict(ordered_json::parse(document)); }

TEST(AppStateDocument, EmptyObjectReadsAsDefaults) {
  EXPECT_EQ(read("{}"), AppState{});
  ordered_json document = AppState{}.to_dict();
  // to_dict() writes fields even at their defaults, so this count has to follow when a field is
  // added or removed.
  EXPECT_EQ(document.size(), 20u);
  EXPECT_EQ(AppState::from_dict(document), AppState{});
  // Each state owns its containers.
  AppState a, b;
  a.ads_state["items"].push_back(1);
  a.local_preferred_result.entries.emplace_back();
  EXPECT_TRUE(b.ads_state["items"].empty());
  EXPECT_TRUE(b.local_preferred_result.entries.empty());
}

// One member in the document, and the field as the document writes it back.
struct FieldCase {
  const char* document;
  const char* field;
  const char* written;
};

// Flags go by emptiness: the text "false" is not empty and reads as true, while 0, "" and null
// read as false. Counts drop the fraction, so 2.9 gives 2. A string where a list is expected is
// taken character by character, which makes two entries of "日本". A list of pairs can stand for a
// map.
TEST(AppStateDocument, ConvertsPresentMembersByTheirRule) {
  const std::vector<FieldCase> cases = {
      {R"({"close_to_tray_on_close": null})", "close_to_tray_on_close", "false"},
      {R"({"use_local_preferred_ip": "false"})", "use_local_preferred_ip", "true"},
      {R"({"use_local_preferred_ip": 0})", "use_local_preferred_ip", "false"},
      {R"({"use_local_preferred_ip": ""})", "use_local_preferred_ip", "false"},
      {R"({"sync_with_server_address": [1]})", "sync_with_server_address", "true"},
      // A null text field takes the field's default, never the text "None".
      {R"({"language": null})", "language", R"("en")"},
      {R"({"client_id": null})", "client_id", R"("")"},
      {R"({"client_id": 42})", "client_id", R"("42")"},
      {R"({"client_id": 2.0})", "client_id", R"("2.0")"},
      {R"({"language": true})", "language", R"("True")"},
      {R"({"route_mode": "sideways"})", "route_mode", R"("sideways")"},
      {R"({"usage_resync_count": "3"})", "usage_resync_count", "3"},
      {R"({"usage_resync_count": 2.9})", "usage_resync_count", "2"},
      {R"({"usage_resync_count": null})", "usage_resync_count", "0"},
      {R"({"usage_resync_count": false})", "usage_resync_count", "0"},
      {R"({"usage_resync_count": ""})", "usage_resync_count", "0"},
      {R"({"usage_resync_count": true})", "usage_resync_count", "1"},
      {R"({"node_latency_cache": {"f1": 12.7, "f2": "15", "f3": -1}})", "node_latency_cache",
       R"({"f1": 12, "f2": 15, "f3": -1})"},
      {R"({"manual_address_overrides": [["n1", "1.2.3.4"], ["n2", 5]]})", "manual_address_overrides",
       R"({"n1": "1.2.3.4", "n2": "5"})"},
      {R"({"manual_address_overrides": ""})", "manual_address_overrides", "{}"},
      {R"({"last_ruleset_update_date": 20240501})", "last_ruleset_update_date", "20240501"},
      {R"({"usage_last_check_slot": ["x"]})", "usage_last_check_slot", R"(["x"])"},
      {R"({"sync_status": null})", "sync_status",
       R"({"last_successful_sync_at": null, "last_successful_sync_date": null, "last_known_current_server": "", "last_known_spare_server": ""})"},
      {R"({"sync_status": []})", "sync_status",
       R"({"last_successful_sync_at": null, "last_successful_sync_date": null, "last_known_current_server": "", "last_known_spare_server": ""})"},
      {R"({"sync_status": {"last_successful_sync_date": 5, "last_known_current_server": 7, "x": 1}})", "sync_status",
       R"({"last_successful_sync_at": null, "last_successful_sync_date": 5, "last_known_current_server": "7", "last_known_spare_server": ""})"},
      {R"({"ads_state": {}})", "ads_state", "{}"},
      {R"({"ads_state": {"items": [{"id": 1}], "extra": null}})", "ads_state", R"({"items": [{"id": 1}], "extra": null})"},
      {R"({"local_preferred_result": {"by_country": {"JP": "日本"}}})", "local_preferred_result",
       R"({"entries": [], "by_country": {"JP": ["日", "本"]}, "address_meta": {}, "last_updated": null})"},
      {R"({"local_preferred_result": {"entries": [{"address": "9.9.9.9", "n": 1}], "address_meta": {"1.1.1.1": {}}}})",
       "local_preferred_result",
       R"({"entries": [{"address": "9.9.9.9", "n": "1"}], "by_country": {}, "address_meta": {"1.1.1.1": {}}, "last_updated": null})"},
      {R"({"local_preferred_result": {"address_meta": {" 3.3.3.3 ": {"colo": "NRT"}}}})", "local_preferred_result",
       R"({"entries": [{"address": " 3.3.3.3 ", "country_code": "", "colo": "NRT"}], "by_country": {}, "address_meta": {" 3.3.3.3 ": {"colo": "NRT"}}, "last_updated": null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    // On a document that can be changed, operator[] adds a missing member as null, so a misspelt
    // field name shows up here as a mismatch with "null". The comparison is on exact text, spacing
    // and member order included.
    EXPECT_EQ(dump_json(read(c.document).to_dict()[c.field], JsonStyle::OneLine), c.written);
  }
}

// With metadata but no entries, the entries are made from the metadata, address first, and details
// that are absent become empty texts. Of the three addresses here the blank one gets no entry, so
// two entries result, while address_meta keeps all three.
TEST(AppStateDocument, RebuildsEntriesFromAddressMetadata) {
  AppState state = read(R"({"local_preferred_result": {"address_meta": {
      "1.1.1.1": {"country_code": "US", "colo": "SJC"}, " ": {"colo": "HKG"}, "2.2.2.2": {}}}})");
  const auto& result = state.local_preferred_result;
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[0], (TextMap<std::string>{{"address", "1.1.1.1"}, {"country_code", "US"}, {"colo", "SJC"}}));
  EXPECT_EQ(result.entries[1], (TextMap<std::string>{{"address", "2.2.2.2"}, {"country_code", ""}, {"colo", ""}}));
  EXPECT_EQ(result.address_meta.size(), 3u);
}

TEST(AppStateDocument, ValuesARuleRefusesFailTheWholeReading) {
  // What a field accepts depends on its kind: null is fine for texts, flags and counts but not for
  // the maps here. 9223372036854775808 is one above the largest signed 64-bit number, and 1e30 is
  // far beyond it. The row with both entries and address_meta shows that the metadata is checked
  // even when no entries need to be made from it.
  for (const char* document : {
           R"([])", R"("state")", R"(null)",
           R"({"usage_resync_count": "abc"})", R"({"usage_resync_count": [1]})",
           R"({"usage_resync_count": 1e30})", R"({"usage_resync_count": 9223372036854775808})",
           R"({"node_latency_cache": {"f": null}})", R"({"node_latency_cache": null})",
           R"({"node_latency_cache": {"f": "fast"}})", R"({"manual_address_overrides": null})",
           R"({"manual_address_overrides": "x"})", R"({"sync_status": "x"})", R"({"sync_status": [["a", 1]]})",
           R"({"local_preferred_result": 5})", R"({"local_preferred_result": {"entries": null}})",
           R"({"local_preferred_result": {"entries": [5]}})", R"({"local_preferred_result": {"by_country": {"JP": null}}})",
           R"({"local_preferred_result": {"address_meta": {"2.2.2.2": null}}})",
           R"({"local_preferred_result": {"address_meta": {"2.2.2.2": [["colo", "HKG"]]}}})",
           R"({"local_preferred_result": {"entries": [{"address": "x"}], "address_meta": {"2.2.2.2": [["colo", "HKG"]]}}})",
           R"({"ads_state": null})", R"({"ads_state": 0})",
       }) {
    SCOPED_TRACE(document);
    EXPECT_THROW(read(document), util::ConversionError);
  }
}

TEST(AppStateDocument, RoundTripKeepsEveryFieldAndDropsUnknownMembers) {
  AppState state;
  state.language = "fa";
  state.client_id = "windows-1";
  state.route_mode = "global";
  state.proxy_mode = "tun";
  state.sync_status.last_successful_sync_date = "2024-05-01";
  state.use_local_preferred_ip = true;
  state.close_to_tray_on_close = false;
  state.local_preferred_result.entries.push_back({{"address", "1.1.1.1"}, {"country_code", "US"}, {"colo", "SJC"}});
  state.local_preferred_result.address_meta["1.1.1.1"] = {{"country_code", "US"}, {"colo", "SJC"}};
  // "z" goes in before "a", so a map that sorted its keys would return "a" first and fail the last
  // check.
  state.manual_address_overrides["z"] = "a.example";
  state.manual_address_overrides["a"] = "b.example";
  state.node_latency_cache["fp"] = -1;
  state.usage_resync_count = 4;
  state.ads_state["items"].push_back(ordered_json{{"id", "ad"}});

  ordered_json document = state.to_dict();
  document["unknown"] = 1;
  AppState again = AppState::from_dict(document);
  EXPECT_EQ(again, state);
  EXPECT_FALSE(again.to_dict().contains("unknown"));
  EXPECT_EQ(again.manual_address_overrides.begin()->first, "z");  // insertion order kept
}

}  // namespace
