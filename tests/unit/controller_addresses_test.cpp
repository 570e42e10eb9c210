// The controller's node addresses: the three address sources, the typed addresses and their
// key, the countries and their names.

#include "quorvane/services/node_parser.h"
#include "quorvane/util/text.h"
#include "support/controller_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quorvane;
using namespace quorvane::testing;
using ::testing::ElementsAre;

namespace {

// Values go in as given, neither trimmed nor upper-cased, so that the tests can hand the
// controller untidy text.
TextMap<std::string> entry(const std::string& address, const std::string& country, const std::string& colo = "") {
  TextMap<std::string> e;
  e["address"] = address;
  e["country_code"] = country;
  e["colo"] = colo;
  return e;
}

TextMap<std::string> meta(const std::string& country, const std::string& colo = "") {
  TextMap<std::string> m;
  m["country_code"] = country;
  m["colo"] = colo;
  return m;
}

class ControllerAddressesTest : public ::testing::Test {
 protected:
  // Preferred addresses on: server-address mode off, the given result in force.
  void use_preferred(LocalPreferredResult result) {
    // Server-address mode overrides the preferred addresses, so the result would have no effect
    // with it on.
    h->state.sync_with_server_address = false;
    h->state.use_local_preferred_ip = true;
    h->state.local_preferred_result = std::move(result);
  }
  // Spells the key out independently of the controller, so that a change to its format fails a
  // test. Address and fingerprint are not part of it, and the country is upper-cased, so nodes
  // that differ only in those, or in "us" against "US", share one key.
  std::string key_of(const NodeRecord& node) const {
    return std::to_string(node.index) + '\x1f' + node.uuid + '\x1f' + std::to_string(node.port) + '\x1f' + node.host +
           '\x1f' + node.path + '\x1f' + util::to_upper_ascii(node.country_code);
  }

  ControllerHarness h;
};

TEST_F(ControllerAddressesTest, TypedAddressesAreStoredUnderTheNodesStableKey) {
  NodeRecord one = test_node(3, "one.example", "us");
  one.path = "";
  NodeRecord twin = test_node(3, "other.example", "US");  // same key fields, other address and fingerprint
  twin.path = "";
  twin.fingerprint = "fp-twin";
  NodeRecord other = test_node(4, "four.example");
  h.set_nodes({one, twin, other});
  // Entries under a fingerprint, the older form of key. Typing an address for fp-3 must remove its
  // entry and leave that of fp-4 alone.
  h->state.manual_address_overrides["fp-3"] = "10.0.0.9";
  h->state.manual_address_overrides["fp-4"] = "10.0.0.4";
  SignalLog log(*h.controller);

  // The blanks around the address are stripped before it is stored. The call also turns
  // server-address mode off and saves the state, as the checks below show.
  h->set_manual_address("fp-3", " \t10.1.2.3  ");
  EXPECT_THAT(log.events(), ElementsAre("nodes_changed", "state_changed"));
  // The literal is split after \x1f because a hex escape takes in every hex digit that follows,
  // such as the 4 of 443 or the e of edge. The two separators in a row enclose the empty path.
  const std::string key = "3\x1f" + one.uuid + "\x1f" "443\x1f" "edge.example\x1f\x1fUS";
  EXPECT_EQ(key_of(one), key);
  AppState saved = h.saved_state();
  EXPECT_FALSE(saved.sync_with_server_address);
  ASSERT_EQ(saved.manual_address_overrides.size(), 2u) << "the fingerprint entry is gone, the other node's stays";
  EXPECT_EQ(saved.manual_address_overrides.at(key), "10.1.2.3");
  EXPECT_EQ(saved.manual_address_overrides.at("fp-4"), "10.0.0.4");

  // The address was stored without this switch, but effective_address uses typed addresses only
  // while it is on.
  h->state.allow_manual_address_edit = true;
  EXPECT_EQ(h->effective_address(twin), "10.1.2.3") << "nodes with the same key share the address";

  // Unknown nodes and blank addresses change nothing; the same address again is stored again.
  log.clear();
  h->set_manual_address("fp-unknown", "10.9.9.9");
  h->set_manual_address("fp-3", " \t ");
  EXPECT_TRUE(log.events().empty());
  EXPECT_EQ(h->effective_address(one), "10.1.2.3");
  h->set_manual_address("fp-3", "10.1.2.3");
  EXPECT_THAT(log.events(), ElementsAre("nodes_changed", "state_changed"));
}

TEST_F(ControllerAddressesTest, AnAddressUnderTheOldKeyMovesToTheNewOneWhenRead) {
  NodeRecord node = test_node(1, "one.example");
  h.set_nodes({node});
  h->state.sync_with_server_address = false;
  h->state.manual_address_overrides["fp-1"] = "10.0.0.2";

  // Manual editing off: the node's own address, nothing carried over or saved.
  EXPECT_EQ(h->effective_address(node), "one.example");
  // Reading an address with manual editing off must not write the state file.
  EXPECT_FALSE(std::filesystem::exists(h.paths.state_file));

  h->state.allow_manual_address_edit = true;
  h->state.manual_address_overrides[key_of(node)] = "";  // an empty value under the key is replaced
  // This read has a side effect: it copies the address from the fingerprint entry to the stable
  // key and saves the state, which is what the next line loads.
  EXPECT_EQ(h->effective_address(node), "10.0.0.2");
  AppState saved = h.saved_state();
  EXPECT_EQ(saved.manual_address_overrides.at(key_of(node)), "10.0.0.2");
  EXPECT_EQ(saved.manual_address_overrides.at("fp-1"), "10.0.0.2") << "the old entry stays";
}

TEST_F(ControllerAddressesTest, EachNodeTakesThePreferredEntryOfItsNumber) {
  LocalPreferredResult result;
  // The third entry has blanks around its address and no country. Its country is found in
  // address_meta under the stripped address.
  result.entries = std::vector<TextMap<std::string>>{entry("10.0.0.1", "jp"), entry("10.0.0.2", "SG"), entry(" 10.0.0.3 ", "")};
  result.address_meta["10.0.0.3"] = meta("HK");
  use_preferred(result);
  // With three entries, node number 5 takes position (5 - 1) % 3 = 1, the second entry, 10.0.0.2.
  struct Case {
    std::int64_t index;
    std::string address;
    std::string country;
  };
  // A number past the end counts on from the first entry; 0 and below take the first.
  for (const Case& c : {Case{1, "10.0.0.1", "JP"}, Case{3, "10.0.0.3", "HK"}, Case{5, "10.0.0.2", "SG"},
                        Case{0, "10.0.0.1", "JP"}, Case{-4, "10.0.0.1", "JP"}}) {
    SCOPED_TRACE(c.index);
    NodeRecord node = test_node(c.index, "own.example", "de");
    EXPECT_EQ(h->effective_address(node), c.address);
    EXPECT_EQ(h->effective_country_code(node), c.country);
  }
}

TEST_F(ControllerAddressesTest, ABlankEntryFallsBackToTheNodesCountryList) {
  LocalPreferredResult result;
  result.entries = std::vector<TextMap<std::string>>{entry("10.0.0.1", "JP"), entry("  ", "SG")};
  result.by_country["US"] = std::vector<std::string>{"10.1.0.1", "10.1.0.2"};
  result.address_meta["10.1.0.1"] = meta("ca");
  use_preferred(result);
  // Number 2 meets the blank entry, whose country SG is ignored too. The node's own "us" finds the
  // list stored under "US", and the first address of that list is used.
  NodeRecord american = test_node(2, "own.example", "us");
  EXPECT_EQ(h->effective_address(american), "10.1.0.1");
  EXPECT_EQ(h->effective_country_code(american), "CA") << "the measured country of that address";

  // No list for the country: the typed address when there is one, else the node's own.
  NodeRecord german = test_node(2, "own.example", "DE");
  EXPECT_EQ(h->effective_address(german), "own.example");
  // A typed address is accepted only for a node the controller knows by its fingerprint, so the
  // node has to be set first.
  h.set_nodes({german});
  h->state.allow_manual_address_edit = true;
  h->set_manual_address("fp-2", "10.2.0.1");
  EXPECT_EQ(h->effective_address(german), "10.2.0.1");
  EXPECT_EQ(h->effective_country_code(german), "DE");
}

TEST_F(ControllerAddressesTest, AResultWithoutEntriesServesFromItsAddressTable) {
  LocalPreferredResult result;
  // The key has blanks around it, yet the address is served stripped and its country is still
  // found. The empty key is not an address, so nodes 1 and 2 share the only one left.
  result.address_meta[" 10.0.0.1 "] = meta("jp", "NRT");
  result.address_meta[""] = meta("US");
  use_preferred(result);
  for (std::int64_t index : {1, 2}) {
    NodeRecord node = test_node(index, "own.example", "DE");
    EXPECT_EQ(h->effective_address(node), "10.0.0.1") << "one usable address, stripped";
    EXPECT_EQ(h->effective_country_code(node), "JP");
  }
}

TEST_F(ControllerAddressesTest, ServerAddressModeOverridesEverySource) {
  LocalPreferredResult result;
  result.entries = std::vector<TextMap<std::string>>{entry("10.0.0.1", "JP")};
  h->state.local_preferred_result = std::move(result);
  h->state.use_local_preferred_ip = true;
  h->state.allow_manual_address_edit = true;
  NodeRecord node = test_node(1, " own.example", "de");
  h.set_nodes({node});
  h->set_manual_address("fp-1", "10.2.0.1");
  // Has to come after set_manual_address, which turns this mode off.
  h->state.sync_with_server_address = true;
  EXPECT_EQ(h->effective_address(node), " own.example") << "unchanged";
  EXPECT_EQ(h->effective_country_code(node), "DE");
}

TEST_F(ControllerAddressesTest, CountriesOfTypedAndMeasuredAddresses) {
  NodeRecord node = test_node(1, "own.example", "de");
  h.set_nodes({node});
  h->state.sync_with_server_address = false;
  h->state.local_preferred_result.address_meta["10.2.0.1"] = meta("GB");
  // The node's own address can have a measured country as well, and it then wins over the country
  // the node came with.
  h->state.local_preferred_result.address_meta["own.example"] = meta("nl");
  EXPECT_EQ(h->effective_country_code(node), "NL") << "the node's own address was measured";

  h->state.allow_manual_address_edit = true;
  h->set_manual_address("fp-1", "10.2.0.1");
  EXPECT_EQ(h->effective_country_code(node), "DE") << "a typed address keeps the node's country";

  // A preferred entry without a country takes the measured one, unless a typed address is in force.
  h->state.use_local_preferred_ip = true;
  h->state.local_preferred_result.entries = std::vector<TextMap<std::string>>{entry("10.3.0.1", "")};
  h->state.local_preferred_result.address_meta["10.3.0.1"] = meta("jp");
  EXPECT_EQ(h->effective_address(node), "10.3.0.1");
  // The preferred entry supplies the address, but the typed one still holds back the measured
  // country, so the node's DE is shown. Once manual editing is off, the measured JP takes over.
  EXPECT_EQ(h->effective_country_code(node), "DE");
  h->state.allow_manual_address_edit = false;
  EXPECT_EQ(h->effective_country_code(node), "JP");
}

TEST_F(ControllerAddressesTest, CountryNamesFollowTheInterfaceLanguage) {
  struct Case {
    std::string language;
    std::string code;
    std::string country_name;
    std::string shown;
  };
  // The first case shows that a localized name wins over the node's own. "de" has no names here
  // and gets the English ones. For PL the node's own name is used, and without one the bare code.
  // Lower-case codes are matched too.
  const Case cases[] = {
      {"fa", "DE", "Germany", "آلمان"},  {"zh-CN", "JP", "", "日本"},      {"fa", "ch", "", "سوئیس"},
      {"en", "GB", "", "United Kingdom"}, {"de", "us", "", "United States"}, {"zh-CN", "CN", "", "中国"},
      {"en", "PL", "Poland", "Poland"},  {"en", "PL", "", "PL"},            {"en", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language + " " + c.code);
    h->set_language(c.language);
    NodeRecord node = test_node(1, "own.example", c.code);
    node.country_name = c.country_name;
    EXPECT_EQ(h->country_display_name(node), c.shown);
  }
  // Pins the size of the table, so adding or dropping a country means changing this number as
  // well.
  EXPECT_EQ(COUNTRY_LOCALIZED_NAMES.size(), 27u);
}

TEST_F(ControllerAddressesTest, TheLabelShowsFlagAddressAndLatency) {
  NodeRecord node = test_node(1, "own.example", "jp");
  node.latency_ms = 42;
  NodeLabel label = h->node_label(node);
  // The node's code is lower-case, so the label has to upper-case it before making the flag.
  EXPECT_EQ(label.flag, flag_emoji("JP"));
  EXPECT_EQ(label.address, "own.example");
  EXPECT_EQ(label.latency_ms, 42);
  // Without a country the label shows a globe, and a latency that was not measured stays empty and
  // does not turn into 0.
  node.country_code = "";
  node.latency_ms.reset();
  label = h->node_label(node);
  EXPECT_EQ(label.flag, "🌐");
  EXPECT_EQ(label.latency_ms, std::nullopt);
}

}  // namespace
