/*
 * Renders node records through ConfigBuilder and checks the JSON text or the parsed document. The
 * ShippedTemplates tests read the templates under assets and hold the output against golden files
 * or field by field, while the Patches tests write small templates into a temporary folder to look
 * at one change at a time. A builder keeps a template after its first good read, so a test that
 * rewrites a template it has already rendered needs a second builder on the same paths. The last
 * test covers the IP literal check, whose answer decides whether the proxy outbound gets the local
 * resolver.
 */
#include "quorvane/services/config_builder.h"
#include "quorvane/util/qt_text.h"

#include "support/core_standin.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using quorvane::ConfigBuilder;
using quorvane::ConfigTemplateError;
using quorvane::NodeRecord;
using quorvane::testing::read_file;
using quorvane::testing::write_file;

namespace {

// The address is a host name, not an IP literal, so a build without an effective address takes the
// path that adds the local resolver.
NodeRecord sample_node() {
  NodeRecord node;
  node.index = 1;
  node.uuid = "0f8e6d2c-1b3a-4c5d-9e7f-a1b2c3d4e5f6";
  node.address = "node.example.net";
  node.port = 443;
  node.host = "cdn.example.net";
  node.path = "/ws?ed=2048";
  return node;
}

// The JSON text of a path as the builder writes it: absolute, resolved, with the host's separators.
std::string json_path(const fs::path& file) {
  // weakly_canonical accepts a path whose last parts do not exist, which canonical would reject.
  // The result keeps the quotes that dump() adds, so it can be spliced into JSON text as a whole
  // value, and a Windows backslash comes out doubled, as in the rendered output.
  return ordered_json(quorvane::util::path_text(fs::weakly_canonical(fs::absolute(file)).make_preferred())).dump();
}

// The JSON text of the host's path separator, without the quotes.
std::string json_separator() {
  // The result is one character for a slash but two for a Windows backslash, because dump()
  // escapes it. The cast is there because preferred_separator is a wide character on Windows.
  std::string text = ordered_json(std::string(1, static_cast<char>(fs::path::preferred_separator))).dump();
  return text.substr(1, text.size() - 2);
}

// ---- the shipped templates ----------------------------------------------------------------------

class ShippedTemplates : public ::testing::Test {
 protected:
  // Must stay above builder: members are initialized in order of declaration, and the builder's
  // runtime path is taken from this folder.
  QTemporaryDir folder;
  ConfigBuilder builder{quorvane::build_paths(fs::path(QUORVANE_SOURCE_DIR) / "assets", folder.path().toStdString())};

  // Compares with the golden file, in which @RUNTIME_CORE@ stands for the runtime core folder.
  // A missing golden is written from the output for review, and the test fails.
  void expect_golden(const std::string& name, const std::string& output) {
    fs::path golden = fs::path(QUORVANE_SOURCE_DIR) / "tests" / "golden" / "config_builder" / name;
    // The goldens write the separator after the folder as "/".
    std::string runtime = json_path(builder.paths.runtime_core_dir);
    // Drops both quotes so that the folder can be found inside longer path strings, then adds the
    // separator: "/tmp/x/core" with its quotes becomes /tmp/x/core/ without them.
    runtime = runtime.substr(1, runtime.size() - 2) + json_separator();
    const std::string placeholder = "@RUNTIME_CORE@/";
    if (!fs::exists(golden)) {
      std::string text = output;
      // Each search starts again at the front. The loop ends because the placeholder does not
      // itself contain the runtime path.
      for (auto at = text.find(runtime); at != std::string::npos; at = text.find(runtime)) text.replace(at, runtime.size(), placeholder);
      write_file(golden, text);
      // FAIL() returns from this helper only, so the comparison below is skipped but the calling
      // loop goes on. One run can thus write the missing goldens of several modes.
      FAIL() << "wrote " << golden << " for review";
    }
    std::string expected = read_file(golden);
    for (auto at = expected.find(placeholder); at != std::string::npos; at = expected.find(placeholder)) {
      expected.replace(at, placeholder.size(), runtime);
    }
    // Compares text, not parsed JSON, so indentation and member order are part of what the golden
    // fixes.
    EXPECT_EQ(output, expected) << name;
  }
};

TEST_F(ShippedTemplates, EachModeRendersItsGolden) {
  // The key pairs the two modes in the order build() takes them, and the template's file name also
  // names its golden.
  for (const auto& [modes, file] : ConfigBuilder::TEMPLATE_MAP) {
    expect_golden(file, builder.build(sample_node(), modes.first, modes.second));
  }
}

TEST_F(ShippedTemplates, TemporarySyncProxyRendersItsGolden) {
  std::string output = builder.build_temporary_sync_proxy(sample_node(), "198.51.100.7", 18080);
  expect_golden("temporary-sync-proxy.json", output);
  // The same as global proxy mode apart from the one inbound.
  ordered_json proxy = ordered_json::parse(output);
  // Passes the same effective address as above, so that the outbound's server agrees. The port is
  // not needed, since it only reaches the inbounds, which are erased from both sides.
  ordered_json global = ordered_json::parse(builder.build(sample_node(), "global", "proxy", "198.51.100.7"));
  ASSERT_EQ(proxy["inbounds"].size(), 1u);
  proxy.erase("inbounds");
  global.erase("inbounds");
  EXPECT_EQ(proxy, global);
}

TEST_F(ShippedTemplates, MeetTheRequirementsOfTheirNeighbours) {
  for (const auto& [modes, file] : ConfigBuilder::TEMPLATE_MAP) {
    std::string text = builder.build(sample_node(), modes.first, modes.second);
    ordered_json config = ordered_json::parse(text);
    bool tun = modes.second == "tun";
    // Searches the rendered text, so it depends on the single space the writer puts after a colon,
    // and it would also notice a tun type outside the inbounds.
    EXPECT_EQ(text.find("\"type\": \"tun\"") != std::string::npos, tun) << file;
    int mixed = 0;
    // If a template had no inbounds, operator[] would add a null here and the loop would run zero
    // times; the count after the loop then fails for a proxy mode.
    for (auto& inbound : config["inbounds"]) {
      if (inbound["type"] == "tun") {
        EXPECT_EQ(inbound["tag"], "tun-in") << file;
      }
      if (inbound["type"] == "mixed") {
        ++mixed;
        EXPECT_EQ(inbound["set_system_proxy"], true) << file;
      }
    }
    // A proxy mode needs exactly one mixed inbound, the one that sets the system proxy, and a tun
    // mode must have none.
    EXPECT_EQ(mixed, tun ? 0 : 1) << file;
    EXPECT_EQ(config["log"]["level"], "info") << file;  // the readiness line is an INFO line
    std::vector<std::string> tags;
    // value() gives an empty array when the route has no rule_set, which is what the modes other
    // than "rules" are expected to have. The order of the tags counts too.
    for (auto& entry : config["route"].value("rule_set", ordered_json::array())) tags.push_back(entry["tag"]);
    std::vector<std::string> expected_tags;
    if (modes.first == "rules") expected_tags = {"geoip-cn", "geosite-cn"};
    EXPECT_EQ(tags, expected_tags) << file;
  }
}

// ---- patches on small templates ----------------------------------------------------------------

class Patches : public ::testing::Test {
 protected:
  QTemporaryDir folder;
  // Built from folder and used by builder, so these three members must keep their order.
  fs::path root{folder.path().toStdString()};
  ConfigBuilder builder{quorvane::build_paths(root / "install", root / "runtime")};

  // The default name is the template that build() reads for "global" and "proxy", the pair
  // render() asks for.
  void template_text(const std::string& text, const std::string& name = "proxy-global.json") {
    write_file(builder.paths.template_dir / name, text);
  }
  // Works on the fixture's one builder, so a second call in the same test still sees the template
  // text of the first.
  ordered_json render(const NodeRecord& node = sample_node(), std::optional<std::string> address = std::nullopt) {
    return ordered_json::parse(builder.build(node, "global", "proxy", address));
  }
};

TEST_F(Patches, IpLiteralTargetsNeedNoLocalResolver) {
  template_text(R"({"outbounds": [{"tag": "proxy", "server": "<address>", "domain_resolver": "kept"}]})");
  struct Case {
    std::optional<std::string> effective;
    bool literal;
  };
  for (const Case& c : {Case{"203.0.113.7", true}, Case{"fe80::1%4", true}, Case{"01.2.3.4", false}, Case{"[fd00::1]", false},
                        Case{std::nullopt, false}, Case{"", false}}) {
    ordered_json config = render(sample_node(), c.effective);
    std::string target = c.effective && !c.effective->empty() ? *c.effective : "node.example.net";
    EXPECT_EQ(config["outbounds"][0]["server"], target);
    // A name replaces even a resolver the template has set, while a literal leaves that value
    // alone.
    EXPECT_EQ(config["outbounds"][0]["domain_resolver"], c.literal ? "kept" : "local") << target;
    EXPECT_EQ(config["dns"]["servers"].size(), c.literal ? 0u : 1u) << target;
  }
}

TEST_F(Patches, LocalResolverIsAddedOnceAndOnlyWhenMissing) {
  // The template already has a server tagged "local", so that one must stay as it is, with no
  // second one beside it, and the outbound simply refers to it.
  template_text(R"({"dns": {"servers": [{"tag": "local", "type": "udp", "server": "192.0.2.53"}]},
                    "outbounds": [{"tag": "proxy"}]})");
  ordered_json config = render();
  EXPECT_EQ(config["dns"]["servers"], ordered_json::parse(R"([{"tag": "local", "type": "udp", "server": "192.0.2.53"}])"));
  EXPECT_EQ(config["outbounds"][0]["domain_resolver"], "local");

  ConfigBuilder fresh{builder.paths};
  template_text(R"({"outbounds": [{"tag": "proxy"}, {"tag": "direct"}, {"tag": "proxy"}]})");
  // Both outbounds tagged "proxy" get the resolver, yet only one server is added, and "direct" is
  // left alone. Comparing the text also fixes the order: new members follow those the template
  // has, and dns comes before route.
  EXPECT_EQ(fresh.build(sample_node(), "global", "proxy"),
            "{\n  \"outbounds\": [\n    {\n      \"tag\": \"proxy\",\n      \"domain_resolver\": \"local\"\n    },\n"
            "    {\n      \"tag\": \"direct\"\n    },\n    {\n      \"tag\": \"proxy\",\n      \"domain_resolver\": \"local\"\n"
            "    }\n  ],\n  \"dns\": {\n    \"servers\": [\n      {\n        \"tag\": \"local\",\n        \"type\": \"udp\",\n"
            "        \"server\": \"223.5.5.5\"\n      }\n    ]\n  },\n  \"route\": {\n    \"default_domain_resolver\": \"remote\"\n  }\n}");
}

TEST_F(Patches, EmptyTemplateGainsDnsThenRoute) {
  // Without a proxy outbound no local server is needed, but the empty server list is still
  // written. The default resolver is set although no server carries the tag "remote".
  template_text("{}");
  EXPECT_EQ(builder.build(sample_node(), "global", "proxy"),
            "{\n  \"dns\": {\n    \"servers\": []\n  },\n  \"route\": {\n    \"default_domain_resolver\": \"remote\"\n  }\n}");
}

TEST_F(Patches, RemoteResolverTunInboundsAndRuleSets) {
  template_text(R"({
    "dns": {"servers": [
      {"tag": "remote", "type": "tls", "server": "8.8.8.8"},
      {"tag": "remote", "type": "tls", "server": "8.8.8.8", "detour": "direct", "tls": {"server_name": "mine"}},
      {"tag": "remote", "type": "udp", "server": "8.8.8.8"},
      {"tag": "remote", "type": "tls", "server": "1.1.1.1"},
      {"tag": "other", "type": "tls", "server": "8.8.8.8"}]},
    "inbounds": [{"type": "tun"}, {"type": "tun", "stack": "gvisor", "interface_name": "own"}, {"type": "mixed"}],
    "route": {"default_domain_resolver": "old", "rule_set": [
      {"tag": "geoip-cn", "type": "local", "path": "geoip-cn.srs", "format": "source"},
      {"tag": "geosite-cn"}, {"tag": "ads", "path": "ads.srs"}]}
  })");
  ordered_json config = render();
  EXPECT_EQ(config["dns"]["servers"], ordered_json::parse(R"([
      {"tag": "remote", "type": "tls", "server": "8.8.8.8", "detour": "proxy", "tls": {"server_name": "dns.google"}},
      {"tag": "remote", "type": "tls", "server": "8.8.8.8", "detour": "direct", "tls": {"server_name": "mine"}},
      {"tag": "remote", "type": "udp", "server": "8.8.8.8", "detour": "proxy"},
      {"tag": "remote", "type": "tls", "server": "1.1.1.1", "detour": "proxy"},
      {"tag": "other", "type": "tls", "server": "8.8.8.8"}])"));
  // As with the servers, a stack or interface name from the template wins over the default, and
  // inbounds of other types are not changed.
  EXPECT_EQ(config["inbounds"], ordered_json::parse(R"([{"type": "tun", "stack": "system", "interface_name": "Quorvane"},
      {"type": "tun", "stack": "gvisor", "interface_name": "own"}, {"type": "mixed"}])"));
  fs::path core = fs::weakly_canonical(builder.paths.runtime_core_dir);
  // Here the template's values are replaced, not kept: the old default resolver, the relative path
  // and the "source" format all go. The two known tags get an absolute path in the runtime core
  // folder, even when the entry had no path, while "ads" keeps its own. json_path brings its own
  // quotes.
  EXPECT_EQ(config["route"], ordered_json::parse(R"({"default_domain_resolver": "remote", "rule_set": [
      {"tag": "geoip-cn", "type": "local", "path": )" + json_path(core / "geoip-cn.srs") + R"(, "format": "binary"},
      {"tag": "geosite-cn", "path": )" + json_path(core / "geosite-cn.srs") + R"(, "format": "binary"},
      {"tag": "ads", "path": "ads.srs"}]})"));
}

#ifndef _WIN32  // symbolic links need a privilege on Windows
TEST_F(Patches, RuleSetPathsHaveTheirLinksResolved) {
  fs::create_directories(root / "elsewhere");
  fs::create_directory_symlink(root / "elsewhere", root / "linked");
  ConfigBuilder linked{quorvane::build_paths(root / "install", root / "linked")};
  write_file(linked.paths.template_dir / "tun-rules.json", R"({"route": {"rule_set": [{"tag": "geoip-cn"}]}})");
  ordered_json config = ordered_json::parse(linked.build(sample_node(), "rules", "tun"));
  // canonical needs an existing path, so it is given only the folder made above, and the parts
  // this test does not create are appended. The builder was given the link, so a path through
  // "linked" would fail here.
  EXPECT_EQ(config["route"]["rule_set"][0]["path"], (fs::canonical(root / "elsewhere") / "core" / "geoip-cn.srs").string());
}
#endif

TEST_F(Patches, PlaceholderValuesCannotBreakTheDocument) {
  // The bare <port> means the template is not JSON until the values are filled in, so they have to
  // be put into the text before it is parsed. The same placeholder inside quotes gives the string
  // "0", not a number.
  template_text(R"({"outbounds": [{"tag": "proxy", "server": "<address>", "server_port": <port>, "uuid": "<uuid>",
                    "label": "<port>", "tls": {"server_name": "<host>"}, "path": "<path>"}]})");
  NodeRecord node = sample_node();
  // Would close the string and add a member if it were inserted unescaped. It must come back below
  // as the plain value of uuid.
  node.uuid = "\"}], \"injected\": {\"x\": \"";
  node.host = "名前.例え.jp\\\"\n\t\x01";
  node.path = "/ws\\\",\"extra\":\"<uuid>";
  node.port = 0;
  std::string text = builder.build(node, "global", "proxy", "edge-<port>.example.net");
  ordered_json config = ordered_json::parse(text);
  ordered_json& outbound = config["outbounds"][0];
  EXPECT_EQ(config.size(), 3u);  // outbounds, dns, route: nothing injected
  // A <port> inside the address is filled in as well, giving edge-0, while the <uuid> inside the
  // path stays as text. Changing how or in what order the values are put in can change either
  // result.
  EXPECT_EQ(outbound["server"], "edge-0.example.net");
  EXPECT_EQ(outbound["server_port"], 0);
  EXPECT_EQ(outbound["label"], "0");
  EXPECT_EQ(outbound["uuid"], node.uuid);
  EXPECT_EQ(outbound["tls"]["server_name"], node.host);
  EXPECT_EQ(outbound["path"], node.path);
  EXPECT_NE(text.find("名前.例え.jp"), std::string::npos);  // non-ASCII written as it is
  // The host's backslash, quote, newline, tab and byte 1 each appear as a JSON escape, in that
  // order.
  EXPECT_NE(text.find(R"(\\\"\n\t\u0001)"), std::string::npos);
}

TEST_F(Patches, TemporarySyncProxyRewritesEveryMixedInbound) {
  template_text(R"({"inbounds": [{"type": "mixed", "tag": "mixed-in", "listen": "0.0.0.0", "set_system_proxy": true},
                                  {"type": "socks", "listen": "0.0.0.0"}]})");
  ordered_json config = ordered_json::parse(builder.build_temporary_sync_proxy(sample_node(), std::nullopt, 34567));
  // Existing members are rewritten in place and listen_port is appended, which the ordered
  // comparison checks. The socks inbound keeps its open listen address because only mixed ones are
  // rewritten.
  EXPECT_EQ(config["inbounds"], ordered_json::parse(R"([
      {"type": "mixed", "tag": "sync-proxy-in", "listen": "127.0.0.1", "set_system_proxy": false, "listen_port": 34567},
      {"type": "socks", "listen": "0.0.0.0"}])"));

  ConfigBuilder fresh{builder.paths};
  template_text(R"({"log": {"level": "info"}})");
  // With no inbounds in the template none is created, so the port has no effect and the text
  // equals that of an ordinary build.
  EXPECT_EQ(fresh.build_temporary_sync_proxy(sample_node(), std::nullopt, 1), fresh.build(sample_node(), "global", "proxy"));
}

TEST_F(Patches, LocalInboundsAreTheMixedInboundsOfTheProxyModeTemplates) {
  using quorvane::platform::ProxyAddress;
  // A missing template gives an empty list here, where build() throws. The miss is not remembered:
  // the same builder finds the files written next.
  EXPECT_TRUE(builder.local_inbound_addresses().empty()) << "no template, no inbound";

  // The second inbound has no listen address and is reported as 127.0.0.1. The third is dropped
  // because 70000 is above the highest port, 65535, and the fourth because it is not mixed.
  template_text(R"({"inbounds": [{"type": "mixed", "listen": "::1", "listen_port": 7000},
                                  {"type": "mixed", "listen_port": 7001},
                                  {"type": "mixed", "listen": "127.0.0.1", "listen_port": 70000},
                                  {"type": "socks", "listen": "127.0.0.1", "listen_port": 7002}]})");
  template_text(R"({"inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": 7000}]})", "proxy-rules.json");
  // Belongs to a tun mode, so port 7003 must not show up in the result.
  template_text(R"({"inbounds": [{"type": "mixed", "listen": "127.0.0.1", "listen_port": 7003}]})", "tun-rules.json");
  EXPECT_EQ(builder.local_inbound_addresses(),
            (std::vector<ProxyAddress>{{"::1", 7000}, {"127.0.0.1", 7000}, {"127.0.0.1", 7001}}));

  ConfigBuilder shipped{quorvane::build_paths(fs::path(QUORVANE_SOURCE_DIR) / "assets", root / "runtime")};
  // Each shipped proxy-mode template has a mixed inbound, and the address they share is listed
  // once.
  EXPECT_EQ(shipped.local_inbound_addresses(), (std::vector<ProxyAddress>{{"127.0.0.1", 2080}}));
}

TEST_F(Patches, TemplatesAreReadOnceAndFailuresKeepNothing) {
  // A missing file surfaces as the file system's own error, not as ConfigTemplateError. The
  // builder remembers nothing of the failure, so the same one succeeds as soon as the file exists.
  EXPECT_THROW(builder.build(sample_node(), "global", "proxy"), fs::filesystem_error);
  template_text(R"({"log": {"level": "info"}})");
  std::string first = builder.build(sample_node(), "global", "proxy");
  template_text(R"({"log": {"level": "debug"}})");
  EXPECT_EQ(builder.build(sample_node(), "global", "proxy"), first);  // kept from the first read
  try {
    builder.build(sample_node(), "rules", "socks");
    FAIL() << "an unknown pair was built";
  } catch (const std::out_of_range& failure) {
    EXPECT_NE(std::string(failure.what()).find("\"rules\" and proxy mode \"socks\""), std::string::npos);
  }
}

TEST_F(Patches, TemplatesThatCannotServeFail) {
  // An absent member is filled in, but one of the wrong kind must fail, and null counts as
  // present: see the tls and outbounds entries. The text with <port> is cut short, so it is still
  // not JSON once the port is filled in.
  const char* broken[] = {
      "\xEF\xBB\xBF{}",                       // byte-order mark
      "{\"name\": \"\xFF\"}",                  // not UTF-8
      "{\"outbounds\": [{\"port\": <port>",    // not JSON
      "[]",                                    // not an object
      R"({"dns": []})",                        // wrong kinds of patched members
      R"({"dns": {"servers": {}}})",
      R"({"dns": {"servers": ["remote"]}})",
      R"({"dns": {"servers": [{"tag": "remote", "type": "tls", "server": "8.8.8.8", "tls": null}]}})",
      R"({"inbounds": {}})",
      R"({"inbounds": [7]})",
      R"({"route": "direct"})",
      R"({"route": {"rule_set": [[]]}})",
      R"({"outbounds": null})",
  };
  for (const char* text : broken) {
    // A builder per text, so that no text is answered from an earlier read.
    ConfigBuilder fresh{builder.paths};
    template_text(text);
    EXPECT_THROW(fresh.build(sample_node(), "global", "proxy"), ConfigTemplateError) << text;
  }
}

TEST(IpLiteral, FollowsTheAddressForms) {
  struct Case {
    const char* text;
    bool literal;
  };
  // IPv6 has eight groups of up to four hex digits. "::" must stand for at least one group, so
  // 1:2:3:4:5:6:7:: passes and the same with eight groups fails. A dotted tail takes the place of
  // two groups, so six may stand before it but not seven. A zone needs an IPv6 address, some text
  // and a single percent sign.
  const Case cases[] = {
      {"203.0.113.7", true},   {"0.0.0.0", true},          {"255.255.255.255", true}, {"01.2.3.4", false},
      {"1.2.3", false},        {"256.1.1.1", false},       {"1.2.3.4.5", false},      {"+1.2.3.4", false},
      {"1.2.3.-4", false},     {"١.2.3.4", false},         {" 1.2.3.4", false},       {"1.2.3.4 ", false},
      {"1.2.3.4/32", false},   {"1.2.3.4%1", false},       {"0x1.2.3.4", false},      {"", false},
      {"example.com", false},  {"[fd00::1]", false},       {"::", true},              {"::1", true},
      {"1::", true},           {"FE80::ABCD", true},       {"fe80::1%4", true},       {"::%eth0", true},
      {"fe80::1%", false},     {"fe80::1%a%b", false},     {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8%zone", true},
      {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7::", true}, {"::2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:7:8::", false},
      {"1::2::3", false},      {"1:::2", false},           {":1::", false},           {"::1:", false},
      {"12345::", false},      {"g::1", false},            {"::ffff:1.2.3.4", true},  {"::ffff:1.2.3.04", false},
      {"1:2:3:4:5:6:1.2.3.4", true}, {"1:2:3:4:5:6:7:1.2.3.4", false}, {"1.2.3.4::", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfigBuilder::_is_ip_literal(c.text), c.literal) << c.text;
}

}  // namespace
