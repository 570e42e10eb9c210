/*
 * Checks text lookup from its three sides: reading JSON catalogues from a folder, filling
 * placeholders in a looked-up text, and choosing a language from the system's settings. The
 * catalogue tests write small files into a temporary folder of their own and load them through a
 * LanguageManager. The last test instead scans the program's sources for the keys they look up and
 * holds the catalogues in the source tree to that list, so a new key without its translations
 * fails here.
 */
#include "quorvane/constants.h"
#include "quorvane/i18n.h"
#include "support/scoped_env.h"

#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

class CatalogueTest : public ::testing::Test {
 protected:
  fs::path dir() const { return temp.path().toStdString(); }
  // Binary mode keeps the bytes as given, which the byte order mark and the invalid byte below
  // depend on. The temporary stream closes at once, so a load right after sees the whole file.
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir() / name, std::ios::binary) << bytes;
  }
  QTemporaryDir temp;
};

TEST_F(CatalogueTest, LoadsTheSelectedLanguageOnceAndFallsBackToEnglish) {
  // One catalogue for several rules: the later of two equal keys wins, a number is read as its
  // text, and a nested object cannot be reached with a dotted key.
  write("en.json", R"({"greeting": "Hello", "dup": "first", "dup": "second", "n": 5, "status": {"connected": "x"}})");
  write("zh-CN.json", R"({"greeting": "你好"})");
  LanguageManager manager(dir());
  I18N zh = manager.load("zh-CN");
  EXPECT_EQ(zh.language, "zh-CN");
  EXPECT_EQ(zh.gettext("greeting"), "你好");
  for (const char* other : {"zh-cn", "de", ""}) {
    I18N en = manager.load(other);
    EXPECT_EQ(en.language, "en") << other;
    EXPECT_EQ(en.gettext("greeting"), "Hello");
  }
  I18N en = manager.load("en");
  EXPECT_EQ(en.gettext("dup"), "second");
  EXPECT_EQ(en.gettext("n"), "5");
  EXPECT_EQ(en.gettext("status.connected"), "status.connected") << "the catalogue is flat";
  EXPECT_EQ(en.gettext("missing.key"), "missing.key");

  // With the file gone, only a catalogue kept in the manager can answer.
  fs::remove(dir() / "zh-CN.json");
  EXPECT_EQ(manager.load("zh-CN").catalog, zh.catalog) << "each catalogue is read once";
}

// One manager is used throughout: a failed load must not be remembered, or the corrected file at
// the end would never be read.
TEST_F(CatalogueTest, RefusesBadCataloguesAndRetriesLater) {
  LanguageManager manager(dir());
  EXPECT_ANY_THROW(manager.load("fa"));  // missing
  write("fa.json", "[1, 2]");
  EXPECT_ANY_THROW(manager.load("fa"));
  write("fa.json", "\xEF\xBB\xBF{\"a\": \"b\"}");
  EXPECT_ANY_THROW(manager.load("fa"));
  write("fa.json", "{\"a\": \"\xff\"}");
  EXPECT_ANY_THROW(manager.load("fa"));
  write("fa.json", "{\"a\": \"سلام\"}");
  EXPECT_EQ(manager.load("fa").gettext("a"), "سلام");
  EXPECT_ANY_THROW(manager.load("en")) << "no other language stands in";
}

TEST(TextLookupTest, FillsNamedPlaceholders) {
  auto catalog = std::make_shared<Catalog>(Catalog{
      {"count", "{count} nodes in {path}"},
      {"braces", "{{literal}} and {name}"},
  });
  I18N i18n{"en", catalog};
  // Without values the text comes back untouched, doubled braces included; only formatting turns
  // "{{" into "{". Extra values are ignored, but a placeholder without a value throws.
  EXPECT_EQ(i18n.gettext("count"), "{count} nodes in {path}") << "no values: unformatted";
  EXPECT_EQ(i18n.gettext("braces"), "{{literal}} and {name}");
  EXPECT_EQ(i18n.gettext("count", {{"count", 3}, {"path", fs::path("/tmp/x")}, {"unused", "y"}}), "3 nodes in /tmp/x");
  EXPECT_EQ(i18n.gettext("braces", {{"name", "n"}}), "{literal} and n");
  EXPECT_EQ(i18n.gettext("missing", {{"name", "n"}}), "missing");
  EXPECT_THROW(i18n.gettext("count", {{"count", 3}}), std::invalid_argument);
  // Only named placeholders are accepted; empty or numbered ones and single braces throw instead
  // of passing through.
  EXPECT_THROW(format_named("{}", {{"a", "b"}}), std::invalid_argument);
  EXPECT_THROW(format_named("{0}", {{"a", "b"}}), std::invalid_argument);
  EXPECT_THROW(format_named("a } b", {{"a", "b"}}), std::invalid_argument);
  EXPECT_THROW(format_named("a { b", {{"a", "b"}}), std::invalid_argument);
}

#ifndef _WIN32  // Windows takes the language from kernel32, not from these variables
class SystemLanguageTest : public ::testing::Test {
 protected:
  void SetUp() override { clear(); }
  void clear() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.unset(name);
  }
  quorvane::testing::ScopedEnv env;
};

TEST_F(SystemLanguageTest, FirstMatchingCandidateWins) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* expected;
  };
  // In the first case German has no catalogue, so the next entry, Persian, wins over Chinese. Any
  // Chinese region maps to zh-CN, but the match is case-sensitive: "ZH_CN" ends at English.
  const Case cases[] = {
      {"de_DE:fa_IR:zh_CN", nullptr, nullptr, "fa"},
      {nullptr, "en_US.UTF-8", "zh_CN.UTF-8", "en"},
      {nullptr, nullptr, "zh_TW.UTF-8", "zh-CN"},
      {nullptr, nullptr, "ZH_CN", "en"},
      {"  fa_IR  ", nullptr, nullptr, "fa"},
      {nullptr, nullptr, nullptr, "en"},
  };
  for (const Case& c : cases) {
    // The cases share one environment, so a variable left from the case before would decide the
    // next.
    clear();
    if (c.language) env.set("LANGUAGE", c.language);
    if (c.lc_all) env.set("LC_ALL", c.lc_all);
    if (c.lang) env.set("LANG", c.lang);
    EXPECT_EQ(detect_system_language(), c.expected) << (c.language ? c.language : "") << (c.lang ? c.lang : "");
  }
}

TEST_F(SystemLanguageTest, CandidatesAreTrimmedAndDistinct) {
  // Splits into "fa_IR", " fa_IR ", an empty part and "en". Trimming makes the second a duplicate
  // and the empty one is dropped; LANG repeats "en", which must not be listed again.
  env.set("LANGUAGE", "fa_IR: fa_IR ::en");
  env.set("LANG", "en");
  auto candidates = _iter_language_candidates();
  ASSERT_GE(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], "fa_IR");
  EXPECT_EQ(candidates[1], "en");
  EXPECT_EQ(std::set<std::string>(candidates.begin(), candidates.end()).size(), candidates.size());
}

#endif

// Every key that the program looks up exists in all three shipped catalogues, with the same
// placeholders in each.
TEST(ShippedCataloguesTest, EveryKeyInUseIsTranslatedWithTheSamePlaceholders) {
  const fs::path source = QUORVANE_SOURCE_DIR;
  // Finds only literal keys with at least one dot, passed as the first argument to one of these
  // four names. A key put together at run time is not covered by this test.
  std::regex lookup(R"re(\b(?:_text|text|gettext|tr_key)\(\s*"([a-z0-9_]+(?:\.[a-z0-9_]+)+)")re");
  std::set<std::string> used;
  QDirIterator files(QString::fromStdString((source / "src").string()), {"*.cpp", "*.h"}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (files.hasNext()) {
    std::ifstream in(files.next().toStdString());
    std::stringstream content;
    content << in.rdbuf();
    std::string text = content.str();
    for (std::sregex_iterator it(text.begin(), text.end(), lookup), end; it != end; ++it) used.insert((*it)[1]);
  }
  // Guards against an empty pass: with a wrong folder or pattern, the loops below would check
  // nothing.
  ASSERT_FALSE(used.empty());

  auto placeholders = [](const std::string& text) {
    std::set<std::string> names;
    std::regex name(R"(\{([a-z_]+)\})");
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) names.insert((*it)[1]);
    return names;
  };
  LanguageManager manager(source / "assets" / "quorvane" / "assets" / "i18n");
  I18N en = manager.load("en");
  for (std::string_view language : SUPPORTED_LANGUAGES) {
    I18N catalog = manager.load(language);
    // load falls back to English for a language it does not support, which would make the
    // comparison with English meaningless.
    ASSERT_EQ(catalog.language, language);
    for (const std::string& key : used) {
      auto it = catalog.catalog->find(key);
      ASSERT_NE(it, catalog.catalog->end()) << key << " missing in " << language;
      EXPECT_FALSE(it->second.empty()) << key << " empty in " << language;
      // Compared as sets, so a translation may reorder or repeat its placeholders but not drop or
      // rename one.
      EXPECT_EQ(placeholders(it->second), placeholders(en.gettext(key))) << key << " in " << language;
    }
    EXPECT_EQ(catalog.catalog->size(), en.catalog->size()) << language << " has keys the others lack";
  }
}

}  // namespace
