/*
 * Checks how the service's payloads become node, account and ad records. parse_vless_record splits
 * one link and throws UrlError; parse_node_payload applies it to a list and reports a failure as
 * PayloadError. The payloads differ in how strict they are: one bad node fails the whole list, an
 * unreadable ad is skipped with a warning, and an account without an id gives an empty optional. A
 * LogCapture is set up before the call where warnings, or their absence, matter.
 */
#include "quorvane/services/node_parser.h"

#include "quorvane/util/url_split.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane;
using nlohmann::ordered_json;
using quorvane::testing::LogCapture;

namespace {

// Cases that fail give just the link and the flag. Their remaining fields are empty or zero and
// are not read.
struct LinkCase {
  std::string link;
  bool fails;
  std::string uuid, address;
  std::int64_t port;
  std::string host, path;
};

// Each link's pieces as the service's links have always been read.
TEST(VlessLinks, SplitIntoRecordFields) {
  // The scheme is not checked: trojan links and links without a scheme are split the same way.
  // "vless:u@host:443" has no // and so no host part, which gives empty fields and port 0 instead
  // of a failure.
  const std::vector<LinkCase> cases = {
      {"vless://a1b2@[2001:DB8::7]:8443?type=ws&host=front&path=%252Fws#label", false, "a1b2", "2001:db8::7", 8443, "front", "/ws"},
      {"vless://u@Example.COM:443?host=h&path=%2Fp", false, "u", "example.com", 443, "h", "/p"},
      {"vless://u@host", false, "u", "host", 0, "", ""},
      {"vless://u@host:0443", false, "u", "host", 443, "", ""},
      {"vless://u@host:", false, "u", "host", 0, "", ""},
      {"vless:u@host:443", false, "", "", 0, "", ""},
      {"1vless://u@h:1", false, "", "", 0, "", ""},
      {"//u@h:5", false, "u", "h", 5, "", ""},
      {"trojan://u@h:1", false, "u", "h", 1, "", ""},
      {"VLESS://U@HOST:1", false, "U", "host", 1, "", ""},
      {"vless://a%40b@h:1", false, "a%40b", "h", 1, "", ""},
      {"vless://u:pw@h:1", false, "u", "h", 1, "", ""},
      {"vless://a@b@h:1", false, "a@b", "h", 1, "", ""},
      {"vless://[::1]", false, "", "::1", 0, "", ""},
      {"vless://u@[::1]x:7", false, "u", "::1", 7, "", ""},
      {"vless://u@[::ffff:1.2.3.4]:1", false, "u", "::ffff:1.2.3.4", 1, "", ""},
      {"vless://u@[1:2:3:4:5:6:7:8]:1", false, "u", "1:2:3:4:5:6:7:8", 1, "", ""},
      {"vless://u@[fe80::1%25Eth0]:1", false, "u", "fe80::1%25Eth0", 1, "", ""},
      {"vless://u@[v1.x]:1", false, "u", "v1.x", 1, "", ""},
      {"vless://u@H%41:1", false, "u", "h%41", 1, "", ""},
      {"vless://u@\uFF48ost:1", false, "u", "\uFF48ost", 1, "", ""},
      {"vless://u@\u0130stanbul.example:1", false, "u", "i\u0307stanbul.example", 1, "", ""},
      {"\x01 vless://u@h:1\t2", false, "u", "h", 12, "", ""},
      {"vless://u@h:1?host=a&host=b", false, "u", "h", 1, "a", ""},
      {"vless://u@h:1?host=", false, "u", "h", 1, "", ""},
      {"vless://u@h:1?host=&host=b", false, "u", "h", 1, "b", ""},
      {"vless://u@h:1?h%6Fst=enc&path=%E4%B8%AD", false, "u", "h", 1, "enc", "中"},
      {"vless://u@h:1?path=a+b", false, "u", "h", 1, "", "a b"},
      {"vless://u@h:1?path=%2B", false, "u", "h", 1, "", "+"},
      {"vless://u@h:1?path=%252B", false, "u", "h", 1, "", "+"},
      {"vless://u@h:1?path=100%", false, "u", "h", 1, "", "100%"},
      {"vless://u@h:1?path=%FF%C3", false, "u", "h", 1, "", "\uFFFD\uFFFD"},
      {"vless://u@h:1#frag?host=x", false, "u", "h", 1, "", ""},
      {"vless://u@h:1/p?host=x#y", false, "u", "h", 1, "x", ""},
      {"vless://u@host:65536", true},
      {"vless://u@host:+443", true},
      {"vless://u@h:abc", true},
      {"vless://u@h:99999999999999999999", true},
      {"vless://u@[1.2.3.4]:1", true},
      {"vless://u@[vz.x]:1", true},
      {"vless://u@[::1:1", true},
      {"vless://u@::1]:1", true},
      {"vless://u@[1::2::3]:1", true},
      {"vless://u@[12345::1]:1", true},
      {"vless://u@[1:2:3:4:5:6:7]:1", true},
      {"vless://u@[::1.2.3.04]:1", true},
      {"vless://u@[::1%]:1", true},
      {"vless://u@h\uFF0Fx:1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    if (c.fails) {
      // Covers ports above 65535, with a sign or with letters, unbalanced brackets, and bracketed
      // text that is no IPv6 address. The host with U+FF0F, a full-width slash, is refused, while
      // the full-width letter U+FF48 passes unchanged.
      EXPECT_THROW(parse_vless_record(c.link, 1, "", "", "", ""), util::UrlError);
      continue;
    }
    NodeRecord node = parse_vless_record(c.link, 1, "", "", "", "");
    // The user part ends at the last @, so a@b@h gives a@b, and a password after the colon is cut
    // off. Percent escapes stay: a%40b is not decoded.
    EXPECT_EQ(node.uuid, c.uuid);
    // The address is lower-cased and loses its brackets, but a zone after % keeps its case, as in
    // fe80::1%25Eth0.
    EXPECT_EQ(node.address, c.address);
    // A missing or empty port is 0, and leading zeros are allowed. In the link with a tab the tab
    // is removed before splitting, so "1\t2" reads as port 12.
    EXPECT_EQ(node.port, c.port);
    // The first value that is not empty wins: host=a&host=b gives a, host=&host=b gives b. Names
    // are decoded too, so h%6Fst counts as host. What follows # is not searched.
    EXPECT_EQ(node.host, c.host);
    // The path is decoded twice: %252Fws becomes %2Fws and then /ws. Only the first pass turns +
    // into a blank, so a+b gives "a b" while %2B stays a plus sign. A broken escape such as 100%
    // is kept, and invalid UTF-8 becomes U+FFFD.
    EXPECT_EQ(node.path, c.path);
    // The link is kept as it was given, with its control characters, tab and fragment.
    EXPECT_EQ(node.raw_config, c.link);
  }
}

// The fingerprint is the SHA-256 of "7|a1b2|2001:db8::7|2001:db8::7|8443|front|/ws|JP".
TEST(NodePayload, IPv6ExampleFingerprint) {
  auto items = ordered_json::parse(R"([
    {"config": " vless://a1b2@[2001:DB8::7]:8443?type=ws&host=front&path=%252Fws#x ", "index": "7",
     "country_code": "jp", "country_name": " Japan ", "server_ip": "", "name": "Tokyo 1"},
    {"config": "vless://a1b2@[2001:DB8::7]:8443?type=ws&host=front&path=%252Fws#x", "index": 7,
     "country_code": "JP", "server_ip": "198.51.100.4"}
  ])");
  auto nodes = parse_node_payload(items);
  ASSERT_EQ(nodes.size(), 2u);
  const NodeRecord& node = nodes[0];
  // The index came as the text "7" and is read as a number.
  EXPECT_EQ(node.index, 7);
  EXPECT_EQ(node.uuid, "a1b2");
  EXPECT_EQ(node.address, "2001:db8::7");
  EXPECT_EQ(node.port, 8443);
  EXPECT_EQ(node.host, "front");
  EXPECT_EQ(node.path, "/ws");
  EXPECT_EQ(node.country_code, "JP");
  // The country name keeps its blanks, while the country code above is upper-cased.
  EXPECT_EQ(node.country_name, " Japan ");
  EXPECT_EQ(node.server_ip, "");
  EXPECT_EQ(node.display_name, "Tokyo 1");
  // The blanks around the link are trimmed before it is stored; the fragment stays.
  EXPECT_EQ(node.raw_config, "vless://a1b2@[2001:DB8::7]:8443?type=ws&host=front&path=%252Fws#x");
  EXPECT_FALSE(node.latency_ms.has_value());
  // Fixes the joined text, its separators and its order. A change to any of them changes the
  // fingerprints of nodes that did not change.
  EXPECT_EQ(node.fingerprint, "90520d35cb91050cfdd6dfc10256d8ff1faf6b8ec74252243915aa803d2dad34");
  // The server IP takes the address's place in the fingerprint only.
  EXPECT_EQ(nodes[1].address, "2001:db8::7");
  EXPECT_EQ(nodes[1].server_ip, "198.51.100.4");
  EXPECT_EQ(nodes[1].fingerprint, "d7249dd45c3c9a6f052f519ad62ee3fa1348da5ee41f75a5117985b35ec51682");
}

TEST(NodePayload, DefaultIndexCountsBuiltRecordsAndSkipsEmptyLinks) {
  // Six items, three of which have a link. An item with a blank, null or missing link is skipped
  // without an error and does not count.
  auto nodes = parse_node_payload(ordered_json::parse(R"([
    {"config": "vless://a@h:1"}, {"config": "  "}, {"config": null}, {"index": 5},
    {"config": "vless://c@h:1", "index": 9}, {"config": "vless://d@h:1", "country_code": null, "name": 12}
  ])"));
  ASSERT_EQ(nodes.size(), 3u);
  EXPECT_EQ(nodes[0].index, 1);
  EXPECT_EQ(nodes[1].index, 9);
  // The last item is sixth in the list but the third record built, so it gets 3. The explicit 9
  // before it does not shift the count.
  EXPECT_EQ(nodes[2].index, 3);
  EXPECT_EQ(nodes[2].country_code, "");
  EXPECT_EQ(nodes[2].display_name, "12");
  EXPECT_TRUE(parse_node_payload(ordered_json::array()).empty());
  EXPECT_TRUE(parse_node_payload(ordered_json::parse(R"([{"config": ""}])")).empty());
}

// The error names the item and the fault, never its text: a link carries the user's id.
TEST(NodePayload, OneBadItemFailsTheWholeList) {
  for (const char* list : {
           R"([{"config": "vless://s3cr3t@h:1"}, 5])",
           R"([{"config": "vless://s3cr3t@h:1", "index": null}])",
           R"([{"config": "vless://s3cr3t@h:1", "index": "s3cr3t"}])",
           R"([{"config": "vless://s3cr3t@h:1", "index": 9223372036854775808}])",
           R"([{"config": "vless://s3cr3t@h:1", "index": 1e300}])",
           R"([{"config": "vless://s3cr3t@h:1", "index": [1]}])",
           R"([{"config": "vless://s3cr3t@h:65536"}])",
           R"([{"config": "vless://s3cr3t@h:s3cr3t"}])",
           R"([{"config": "vless://s3cr3t@[1.2.3.4]:1"}])",
           R"([{"config": "vless://s3cr3t@[s3cr3t]:1"}])",
           R"([{"config": "vless://s3cr3t\uff20h:1"}])",
           R"({"config": "vless://s3cr3t@h:1"})",
           R"("vless://s3cr3t@h:1")",
       }) {
    SCOPED_TRACE(list);
    try {
      parse_node_payload(ordered_json::parse(list));
      // Records the failure and goes on with the next list; FAIL would leave the test at the first
      // one.
      ADD_FAILURE() << "expected a failure";
    } catch (const PayloadError& error) {
      EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
    }
  }
  try {
    parse_node_payload(ordered_json::parse(R"([{"config": "vless://a@h:1"}, {"config": "vless://b@h:x"}])"));
    FAIL() << "expected a failure";
  } catch (const PayloadError& error) {
    // Items are counted from 1 by their place in the list, and the good first item does not save
    // the second.
    EXPECT_EQ(std::string(error.what()), "Node item 2 cannot be read: The port is not a number");
  }
}

TEST(AccountPayload, ReadsOrGivesNone) {
  // An id that is missing, null, empty or 0 means there is no account. The payloads false and []
  // mean the same, but the array [1] further down is an error.
  for (const char* none : {"null", "{}", R"({"account_id": ""})", R"({"account_id": 0})", R"({"account_id": null})",
                           R"({"raw_node_index": 3})", "false", "[]"}) {
    EXPECT_FALSE(account_from_payload(ordered_json::parse(none)).has_value()) << none;
  }
  auto account = account_from_payload(ordered_json::parse(R"({"account_id": 42, "raw_node_index": null, "node_indices": ["3", 1.9]})"));
  ASSERT_TRUE(account.has_value());
  // The id becomes text, a null raw index becomes 0, the text "3" becomes 3, and 1.9 is cut to 1.
  EXPECT_EQ(*account, (AccountInfo{.account_id = "42", .raw_node_index = 0, .node_indices = {3, 1}}));
  // With an id present, a number that cannot be read fails instead of falling back to 0; 1e20 is
  // beyond 64 bits.
  for (const char* bad : {R"({"account_id": "a", "raw_node_index": "x"})", R"({"account_id": "a", "node_indices": [null]})",
                          R"({"account_id": "a", "node_indices": 5})", R"({"account_id": "a", "raw_node_index": 1e20})", "[1]"}) {
    EXPECT_THROW(account_from_payload(ordered_json::parse(bad)), PayloadError) << bad;
  }
}

TEST(AdPayload, ReadsFieldsAndSortsStably) {
  // The entries 7 and "x" are no objects and leave no ad behind. The mix of numbers, texts and
  // null shows which kinds each field accepts.
  auto ads = ads_from_payload(ordered_json::parse(R"({"items": [
    {"id": "a", "sort_order": 2, "display_seconds": 0, "click_count": null, "enabled": "false"},
    7,
    {"id": "b", "sort_order": "1", "display_seconds": "7", "click_count": 0, "enabled": 0, "last_clicked_at": 5},
    {"id": "c", "sort_order": 2, "display_seconds": null, "click_count": false, "title": "T"},
    {"id": "d", "sort_order": 0, "display_seconds": -5, "click_count": "", "last_clicked_at": "2024-05-01"},
    "x"
  ]})"));
  std::vector<std::string> ids;
  for (const auto& ad : ads) ids.push_back(ad.id);
  // Sorted by 0, 1, 2, 2, where b's order came as the text "1". a and c are equal and keep their
  // order from the payload.
  EXPECT_EQ(ids, (std::vector<std::string>{"d", "b", "a", "c"}));
  EXPECT_TRUE(ads[2].enabled);  // the text "false" is not empty
  // A display time of 0 counts as not set, whereas -5 is kept as it is.
  EXPECT_FALSE(ads[2].display_seconds.has_value());
  // Null means the click count is unknown. 0, false and empty text all give a known count of 0.
  EXPECT_FALSE(ads[2].click_count.has_value());
  EXPECT_FALSE(ads[1].enabled);
  EXPECT_EQ(ads[1].display_seconds, 7);
  EXPECT_EQ(ads[1].click_count, 0);
  // The click time is kept in the kind it came in, here a number and in ad d a text.
  EXPECT_EQ(ads[1].last_clicked_at, 5);
  EXPECT_EQ(ads[3].click_count, 0);
  EXPECT_EQ(ads[3].title, "T");
  EXPECT_EQ(ads[0].display_seconds, -5);
  EXPECT_EQ(ads[0].click_count, 0);
  EXPECT_EQ(ads[0].last_clicked_at, "2024-05-01");
  EXPECT_FALSE(ads[0].cache_file.has_value());

  // A bare array works the same; no payload, or no items, gives no ads.
  EXPECT_EQ(ads_from_payload(ordered_json::parse(R"([{"id": "z"}])")).at(0).id, "z");
  EXPECT_TRUE(ads_from_payload(nullptr).empty());
  EXPECT_TRUE(ads_from_payload(ordered_json::object()).empty());
  EXPECT_TRUE(ads_from_payload(ordered_json::parse(R"({"items": null})")).empty());
  // An empty object is still an ad, with the defaults of AdItem.
  EXPECT_EQ(ads_from_payload(ordered_json::parse(R"([{}])")).at(0), AdItem{});
}

TEST(AdPayload, AnAdThatCannotBeReadIsSkippedWithAWarning) {
  LogCapture log;
  auto ads = ads_from_payload(ordered_json::parse(R"([{"id": "a"}, {"id": "b", "sort_order": "first"},
    {"display_seconds": [1]}, {"click_count": "many"}, {"sort_order": 1e300}, {"id": "c", "sort_order": -1}])"));
  // Two of six ads survive, and c comes first because -1 sorts before the default 0.
  ASSERT_EQ(ads.size(), 2u);
  EXPECT_EQ(ads[0].id, "c");
  EXPECT_EQ(ads[1].id, "a");
  // The numbers are places in the payload counted from 1, before sorting. A warning names the
  // field but not its value.
  EXPECT_EQ(log.messages("quorvane.services.node_parser", "WARNING"),
            (std::vector<std::string>{"Ad 2 cannot be read and is skipped: sort_order is no integer",
                                      "Ad 3 cannot be read and is skipped: display_seconds is no integer",
                                      "Ad 4 cannot be read and is skipped: click_count is no integer",
                                      "Ad 5 cannot be read and is skipped: sort_order is no integer"}));
}

TEST(AdPayload, AListThatIsNoArrayMeansNoAds) {
  LogCapture log;
  for (const char* payload : {R"({"items": 5})", R"({"items": "abc"})", R"({"items": {"id": "a"}})", "42", R"("ads")", "true"}) {
    EXPECT_TRUE(ads_from_payload(ordered_json::parse(payload)).empty()) << payload;
  }
  // A payload of the wrong shape is treated as having no ads and is not worth a warning, unlike a
  // single ad that cannot be read.
  EXPECT_TRUE(log.lines().empty());
}

TEST(FlagEmoji, TwoLettersOrTheGlobe) {
  // Each letter is upper-cased and shifted from A to U+1F1E6. U is 20 places after A, which gives
  // U+1F1FA.
  EXPECT_EQ(flag_emoji("us"), "\U0001F1FA\U0001F1F8");
  EXPECT_EQ(flag_emoji("gb"), flag_emoji("GB"));
  EXPECT_EQ(flag_emoji("GB"), "\U0001F1EC\U0001F1E7");
  // Input is not trimmed, so "gb " counts as three characters. Wrong lengths, digits and bytes
  // that are not UTF-8 all give the globe.
  for (const char* globe : {"gb ", "", "G", "G1", "USA", "1", "\xff\xfe"}) EXPECT_EQ(flag_emoji(globe), "🌐") << globe;
  // Letters of any script pass, shifted the same way.
  EXPECT_EQ(flag_emoji("éé"), "\U0001F26E\U0001F26E");
}

}  // namespace
