// Reading the speed-test tool's result table: the CSV dialect, the address test, the colo
// tables, and the choice of text encoding for the tool's console lines.

#include "quorvane/platform/text_codecs.h"
#include "quorvane/services/local_preferred_service.h"
#include "quorvane/util/csv.h"
#include "quorvane/util/ip_address.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Pins how text is split into rows and fields. CRLF, a lone CR and a lone LF each end a row, and a
// final one adds no further row. An empty line gives a row with no fields, while a line holding
// just "" gives a row with one empty field. A quote counts as quoting at the start of a field; in
// a"b it is an ordinary character.
TEST(CsvTest, ReadsTheSpreadsheetDialect) {
  struct Case {
    std::string text;
    Rows rows;
  };
  // Worked cases: "ab"cd reads as abcd, because text after the closing quote joins the field. In
  // "a,\n\n\n" the first newline ends the row {a, ""} and the other two give one empty row each. A
  // quote left open runs to the end of the text without failing.
  const std::vector<Case> cases{
      {"a,b\r\nc,d\re,f\ng", {{"a", "b"}, {"c", "d"}, {"e", "f"}, {"g"}}},
      {"a,\"b\nc\",d\n", {{"a", "b\nc", "d"}}},
      {"\"a\"\"b\",c", {{"a\"b", "c"}}},
      {"\"ab\"cd,e\r\n\r\nf", {{"abcd", "e"}, {}, {"f"}}},
      {"a\"b,c\n", {{"a\"b", "c"}}},
      {"\"\"\n,\n", {{""}, {"", ""}}},
      {"a,\n\n\n", {{"a", ""}, {}, {}}},
      {"\"open", {{"open"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(util::read_csv_rows(c.text), c.rows) << c.text;
}

TEST(IpAddressTest, AcceptsOnlyStrictAddresses) {
  // The double colon may stand for a single group, as in 1:2:3:4:5:6:7::, and a dotted IPv4 tail
  // fills the last two groups. A zone after % is accepted on IPv6.
  const std::vector<std::string> valid{
      "0.0.0.0", "1.2.3.4", "255.255.255.255", "104.16.0.1", "::", "::1", "1::", "2606:4700::6810:1",
      "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "::ffff:1.2.3.4", "1:2:3:4:5:6:1.2.3.4",
      "fe80::1%eth0", "ABCD:ef01::", "::1.2.3.4"};
  // Surrounding blanks fail here, so a caller has to trim first. Leading zeros fail too, also in
  // the IPv4 tail of an IPv6 address. 1:2:3:4:5:6:7:8:: has eight groups already and leaves
  // nothing for the double colon to stand for. The bytes EF BF BD are U+FFFD, the character that
  // replaces an undecodable byte.
  const std::vector<std::string> invalid{
      "",          "1.02.3.4",  "1.2.3",       "1.2.3.4.5",         "256.1.1.1",        "1.2.3.-4",
      " 1.2.3.4",  "1.2.3.4 ",  "01.2.3.4",    "1.2.3.04",          "1.2.3.1234",       "١.2.3.4",
      "a.b.c.d",   "1.2.3.4%0", ":::",         "1::2::3",           "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7:8::",
      "1:2:3:4::5:6:7:8",       "12345::",     "::g",               ":1::",             "1::2:",
      "1.2.3.4::", "fe80::1%",  "fe80::1%a%b", "[::1]",             "1:2:3:4:5:6:7",    "::ffff:1.2.3.04",
      "1.2.3.4\xEF\xBF\xBD", "example.com"};
  for (const auto& text : valid) EXPECT_TRUE(util::is_ip_address(text)) << text;
  for (const auto& text : invalid) EXPECT_FALSE(util::is_ip_address(text)) << text;
}

TEST(ColoTest, ClassifiesByTheTablesAndTheRules) {
  // Input is trimmed and upper-cased before the lookup. Two letters pass as a country code without
  // being looked up, so xx gives XX and even äö gives ÄÖ, while d1 fails for its digit. Three
  // letters must be in a table: zzz gives nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {"HKG", "HK"},  {" hkg ", "HK"}, {"sjc", "US"}, {"LAX", "US"}, {"us", "US"},  {"de", "DE"},
      {"xx", "XX"},   {"NRT", "JP"},   {"fra", "DE"}, {"YYZ", "CA"}, {"zzz", std::nullopt},
      {"N/A", std::nullopt},           {"n/a", std::nullopt},        {"", std::nullopt},
      {"  ", std::nullopt},            {"d1", std::nullopt},         {"ÄÖ", "ÄÖ"},
      {"äö", "ÄÖ"},   {"日本", "日本"}, {"HKGX", std::nullopt},       {"H", std::nullopt}};
  for (const auto& [colo, country] : cases) {
    EXPECT_EQ(LocalPreferredService::_classify_country(colo), country) << colo;
  }
}

TEST(ColoTest, TablesHoldTheirRowsAndDoNotOverlap) {
  // HKG stands both in this set and in the country map, and the two must agree on HK. The check
  // for overlap below concerns the US set.
  EXPECT_EQ(HK_COLO_CODES, (std::set<std::string, std::less<>>{"HKG"}));
  // The sizes are pinned, so adding or dropping a table row means changing the count here as well.
  EXPECT_EQ(US_COLO_CODES.size(), 47u);
  EXPECT_EQ(COLO_COUNTRY_MAP.size(), 130u);
  for (const auto& code : US_COLO_CODES) {
    EXPECT_FALSE(COLO_COUNTRY_MAP.contains(code)) << code;
    EXPECT_EQ(LocalPreferredService::_classify_country(code), "US") << code;
  }
  // Running every row through the classifier shows that no earlier rule overrides the map's own
  // answer.
  for (const auto& [code, country] : COLO_COUNTRY_MAP) {
    EXPECT_EQ(code.size(), 3u);
    EXPECT_EQ(country.size(), 2u);
    EXPECT_EQ(LocalPreferredService::_classify_country(code), country) << code;
  }
  EXPECT_EQ(COLO_COUNTRY_MAP.at("HKG"), "HK");
  EXPECT_EQ(COLO_COUNTRY_MAP.at("MFM"), "MO");
  EXPECT_EQ(COLO_COUNTRY_MAP.at("KHH"), "TW");
}

class ParseResultTest : public ::testing::Test {
 protected:
  // Writes the bytes unchanged: binary mode keeps \r\n and invalid UTF-8 as given. The unnamed
  // stream is closed at the end of its statement, so the file is complete before the path is
  // returned. A second call in the same test replaces the file.
  fs::path write(const std::string& bytes) {
    fs::path path = fs::path(dir.path().toStdString()) / "result.csv";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  static std::vector<std::string> addresses(const LocalPreferredResult& result) {
    std::vector<std::string> out;
    for (const auto& entry : result.entries) out.push_back(entry.at("address"));
    return out;
  }
  QTemporaryDir dir;
};

// The address is the first column and the colo the seventh; a row of six columns therefore has no
// colo.
const std::string kHeader = "IP 地址,已发送,已接收,丢包率,平均延迟,下载速度 (MB/s),地区码\n";

TEST_F(ParseResultTest, ReadsUsableRowsInFileOrder) {
  // Of the eleven rows with data six are usable. The others fall out for N/A, the leading zero in
  // 01.5, the missing seventh column, the unknown zzz and the broken byte \xFF. Blanks around an
  // address or colo are trimmed, and the extra eighth column does no harm.
  fs::path path = write(
      "\xEF\xBB\xBF" + kHeader +
      "104.16.1.1,4,4,0.00,150.25,12.5,hkg \r\n"
      "104.16.1.2,4,4,0.00,151.00,11.0, LAX\n"
      "104.16.1.3,4,4,0.00,152.00,10.0,N/A\n"
      "104.16.1.1,4,4,0.00,153.00,9.0,NRT\n"
      "104.16.1.4,4,4,0.00,154.00,8.0,sjc\n"
      "104.16.01.5,4,4,0.00,155.00,7.0,HKG\n"
      "104.16.1.6,4,4,0.00,156.00,6.0\n"
      "104.16.1.7,4,4,0.00,157.00,5.0,zzz\n"
      "\"2606:4700::1\",4,4,0.00,158.00,4.0,\"de\"\n"
      " 104.16.1.8 ,4,4,0.00,159.00,3.0,xx,extra\n"
      "\n"
      "104.16.1.\xFF,4,4,0.00,160.00,2.0,HKG\n");
  LocalPreferredResult result = LocalPreferredService::_parse_result(path);

  EXPECT_EQ(addresses(result),
            (std::vector<std::string>{"104.16.1.1", "104.16.1.2", "104.16.1.4", "2606:4700::1", "104.16.1.8"}));
  // Comparing the dumped text also pins the order of the members. The repeated address keeps the
  // colo of its first row here.
  nlohmann::ordered_json entries = result.to_dict()["entries"];
  EXPECT_EQ(entries[0].dump(), R"({"address":"104.16.1.1","country_code":"HK","colo":"HKG"})");
  EXPECT_EQ(entries[3].dump(), R"({"address":"2606:4700::1","country_code":"DE","colo":"DE"})");

  // Countries stand in order of first appearance. The repeated address is listed under both HK and
  // JP.
  nlohmann::ordered_json by_country = result.to_dict()["by_country"];
  EXPECT_EQ(by_country.dump(),
            R"({"HK":["104.16.1.1"],"US":["104.16.1.2","104.16.1.4"],"JP":["104.16.1.1"],"DE":["2606:4700::1"],)"
            R"("XX":["104.16.1.8"]})");
  nlohmann::ordered_json meta = result.to_dict()["address_meta"];
  EXPECT_EQ(meta["104.16.1.1"].dump(), R"({"country_code":"JP","colo":"NRT"})");
  EXPECT_EQ(meta.size(), 5u);

  ASSERT_TRUE(result.last_updated.is_string());
  // The time must carry a numeric UTC offset; the fraction is either absent or exactly six digits.
  QRegularExpression stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?[+-]\d\d:\d\d$)");
  EXPECT_TRUE(stamp.match(QString::fromStdString(result.last_updated.get<std::string>())).hasMatch())
      << result.last_updated.dump();
}

TEST_F(ParseResultTest, FailsWithTheTextsUsersSee) {
  // Turns the outcome into text. "no failure" equals none of the expected messages, so a call that
  // does not throw fails the comparison.
  auto message_of = [](const fs::path& path) -> std::string {
    try {
      LocalPreferredService::_parse_result(path);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  };
  EXPECT_EQ(message_of(fs::path(dir.path().toStdString()) / "elsewhere" / "missing.csv"), "result.csv not found");
  EXPECT_EQ(message_of(write(kHeader)), "No usable local preferred IPs found");
  EXPECT_EQ(message_of(write("")), "No usable local preferred IPs found");
  // The first row has a valid address but an unknown colo, the second stops at six columns.
  EXPECT_EQ(message_of(write("1.2.3.4,a,b,c,d,e,zzz\n1.2.3.5,a,b,c,d,e\n")), "No usable local preferred IPs found");

  // A folder at the path exists, so it must not be reported as "not found". The check looks for
  // one word and leaves the rest of the message open.
  fs::path folder = fs::path(dir.path().toStdString()) / "folder.csv";
  fs::create_directory(folder);
  std::string text = message_of(folder);
  EXPECT_NE(text.find("directory"), std::string::npos) << text;
}

TEST(DecodeOutputTest, PrefersValidUtf8ThenTheLeastDamagedDecoding) {
#ifdef _WIN32
  // A single-byte ANSI code page decodes GBK's bytes without damage as more letters, and the
  // longer text wins: the cases hold where the ANSI code page is UTF-8 or GBK.
  const std::string system = quorvane::platform::preferred_encoding();
  if (system != "cp65001" && system != "cp936") GTEST_SKIP() << "the ANSI code page is " << system;
#endif
  struct Case {
    std::string raw;
    std::string text;
  };
  // 你好 arrives once as six UTF-8 bytes and once as four GBK bytes, and both must give the same
  // text. Each \xFF becomes one U+FFFD.
  const std::vector<Case> cases{
      {"", ""},
      {"Testing 100/400 ip", "Testing 100/400 ip"},
      // Valid UTF-8 that GBK would also accept as three other characters stays UTF-8.
      {"\xE4\xBD\xA0\xE5\xA5\xBD", "你好"},
      {"\xE6\xB5\x8B\xE9\x80\x9F", "测速"},
      // GBK text is not UTF-8; GBK decodes it without damage.
      {"\xC4\xE3\xBA\xC3", "你好"},
      {"\xB2\xE2\xCA\xD4 50%", "测试 50%"},
      // Nothing decodes it cleanly: the first candidate's decoding wins the tie.
      {"\xFF", "\xEF\xBF\xBD"},
      {"ok \xFF\xFF", "ok \xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalPreferredService::_decode_output(c.raw), c.text) << c.raw;
}

}  // namespace
