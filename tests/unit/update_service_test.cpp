/*
 * Checks the decisions behind an update: whether a version is newer, how an offer is read from
 * JSON, which server address is used, what the download is called and whether its checksum fits.
 * The functions are called directly on their classes, with no service object, no network and no
 * state shared between tests. Most tests walk a table of inputs and expected results, and
 * SCOPED_TRACE names the row that failed.
 */
#include "quorvane/constants.h"
#include "quorvane/errors.h"
#include "quorvane/services/update_service.h"
#include "quorvane/util/py_convert.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

using nlohmann::ordered_json;
using quorvane::ApiError;
using quorvane::UpdateInfo;
using quorvane::UpdateService;
using quorvane::VersionKey;

namespace {

// Versions are compared piece by piece: numbers by value, words by their lower-case text. Equal
// versions are not newer, whatever their spelling.
TEST(UpdateVersions, NewerByNumbersThenWords) {
  struct Case {
    const char* latest;
    const char* current;
    bool newer;
  };
  for (const Case& c : {
           // In the first row the second pieces are 10 and 9, so 1.10 wins, although "1" sorts
           // before "9" as text. The row with the very long numbers exceeds 64 bits, so a
           // conversion to a built-in integer would not do. An empty version acts as 0, which
           // makes "1" newer than "" but "" not newer than "0".
           Case{"1.10", "1.9", true},  // numbers, not characters
           Case{"1.9", "1.10", false},
           Case{"1.2.0", "1.2", false},  // filled up with zeros
           Case{"1.02", "1.2", false},
           Case{"1.2.1", "1.2", true},
           Case{"1.2", "1.2.1", false},
           Case{"1.2RC2", "1.2rc1", true},  // the words 2rc2 and 2rc1
           Case{"1.2RC1", "1.2rc1", false},
           Case{"1.2.rc1", "1.2.rc", true},  // a proper beginning is the smaller word
           Case{"1.2.rc", "1.2.rc1", false},
           Case{"v1.3", "v1.2", true},
           Case{"1.100000000000000000000000000001", "1.99999999999999999999999999999", true},
           Case{" 1.3 ", "1.2", true},
           Case{"", "0", false},
           Case{"1", "", true},
           Case{"1.2", "1.2", false},
       }) {
    SCOPED_TRACE(std::string(c.latest) + " against " + c.current);
    EXPECT_EQ(UpdateService::_is_newer(c.latest, c.current), c.newer);
  }
}

TEST(UpdateVersions, KeysSplitAtEveryNonAlphanumericRun) {
  // The flag marks a piece as a number or a word, and the value is text in both cases, so a number
  // has no upper limit.
  auto n = [](const char* digits) { return quorvane::VersionPiece{true, digits}; };
  auto w = [](const char* word) { return quorvane::VersionPiece{false, word}; };
  EXPECT_EQ(UpdateService::_version_key("1.2.0-RC1"), (VersionKey{n("1"), n("2"), n("0"), w("rc1")}));
  // Separators at either end leave no empty pieces, and leading zeros are dropped: 01 becomes 1
  // and 002 becomes 2.
  EXPECT_EQ(UpdateService::_version_key("--01.002+"), (VersionKey{n("1"), n("2")}));
  // An underscore separates like a dot, but a letter next to a digit does not: v1 stays one word.
  EXPECT_EQ(UpdateService::_version_key("v1_2"), (VersionKey{w("v1"), n("2")}));
  // The literal is split before the 3 because a hexadecimal escape takes in all hex digits that
  // follow it, and the 3 would become part of the last byte.
  EXPECT_EQ(UpdateService::_version_key("1.2\xe7\x89\x88" "3"), (VersionKey{n("1"), n("2"), n("3")}));  // a non-ASCII letter only separates
  // Text without any piece gives a single 0 rather than an empty key.
  EXPECT_EQ(UpdateService::_version_key(" \t"), (VersionKey{n("0")}));
  // Dropping leading zeros must leave one digit, or zero would turn into an empty number.
  EXPECT_EQ(UpdateService::_version_key("000"), (VersionKey{n("0")}));
}

TEST(UpdateVersions, ANumberAgainstAWordHasNoOrder) {
  // The first pieces are equal, then the number 3 meets the word 2a. A caller has to be ready for
  // the exception, since no order is made up.
  EXPECT_THROW(UpdateService::_is_newer("1.3", "1.2a"), std::invalid_argument);
  // Filling up with zeros leads to the same clash: 1.2 gets a third piece 0, which then meets rc1.
  EXPECT_THROW(UpdateService::_is_newer("1.2", "1.2.rc1"), std::invalid_argument);
}

TEST(UpdateOffer, FieldsAreReadTolerantly) {
  // A version sent as a JSON number becomes text, blanks around texts are cut off, an unknown key
  // is ignored and missing fields keep empty defaults. The checksum keeps its upper case, as case
  // is dealt with when it is compared.
  UpdateInfo info = UpdateInfo::from_payload({{"version", 1.3},
                                              {"download_url", " https://u.example/Setup.exe \n"},
                                              {"checksum", " ABC "},
                                              {"unknown", true}});
  EXPECT_EQ(info, (UpdateInfo{"1.3", "https://u.example/Setup.exe", "", "", 0, "ABC", false}));

  struct SizeCase {
    ordered_json value;
    std::int64_t expected;
  };
  // A fraction is cut, not rounded: 1.9 gives 1. Null and empty text mean 0, a boolean counts as 1
  // or 0, and a negative size passes through, so code using file_size cannot count on it being
  // positive.
  for (const SizeCase& c : {SizeCase{"2048", 2048}, SizeCase{1.9, 1}, SizeCase{nullptr, 0}, SizeCase{-5, -5},
                            SizeCase{" +12 ", 12}, SizeCase{true, 1}, SizeCase{false, 0}, SizeCase{"", 0}}) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(UpdateInfo::from_payload({{"file_size", c.value}}).file_size, c.expected);
  }
  // Text that is present but not a whole number is an error, unlike empty text, which counts as no
  // size.
  EXPECT_THROW(UpdateInfo::from_payload({{"file_size", "12 MB"}}), quorvane::ApiError);

  struct RequiredCase {
    ordered_json value;
    bool expected;
  };
  // The value is judged by whether it is empty or zero, not by its meaning: the text "false" is
  // not empty and so counts as true, and so does an array whose one element is 0.
  for (const RequiredCase& c : {RequiredCase{0, false}, RequiredCase{"false", true}, RequiredCase{"", false},
                                RequiredCase{nullptr, false}, RequiredCase{2, true}, RequiredCase{ordered_json::array({0}), true}}) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(UpdateInfo::from_payload({{"required", c.value}}).required, c.expected);
  }
}

// The candidates are tried in a fixed order: the active address, the last known one, then the
// built-in one. One that does not qualify is passed over without an error.
TEST(UpdateServer, FirstUsableAddressWithoutTrailingSlashes) {
  struct Case {
    std::string active_base;
    std::string last_known;
    std::string expected;
  };
  // Taken from the constant, so the table stays right when the built-in address changes.
  const std::string builtin = quorvane::BOOTSTRAP_CURRENT_SERVER;
  for (const Case& c : {
           Case{"https://a.example/", "https://b.example", "https://a.example"},
           Case{"  ", " https://b.example// ", "https://b.example"},
           Case{"HTTPS://a.example", "https://b.example", "https://b.example"},  // the scheme is compared exactly
           Case{"a.example", "ftp://b.example", builtin},
           Case{"", "", builtin},
           Case{"http://127.0.0.1:8000/", "", "http://127.0.0.1:8000"},
           // The installer's checksum comes with this answer: plain http only on this machine.
           Case{"http://a.example", "", builtin},
       }) {
    SCOPED_TRACE(c.active_base + " / " + c.last_known);
    EXPECT_EQ(UpdateService::resolve_base_url(c.active_base, c.last_known), c.expected);
  }
}

// The name comes from the server's URL and ends up in a local folder, so a segment that is
// unsuitable as a file name is replaced by one built from the version.
TEST(UpdateDownloadName, TheLastSegmentOfThePathOrAFallbackFromTheVersion) {
  struct Case {
    std::string url;
    std::string version;
    std::string expected;
  };
  for (const Case& c : {
           // In the first row the query and fragment are dropped and %20 becomes a blank. Escapes
           // are decoded before the last segment is taken, so a%2Fb.exe yields b.exe and not a
           // name containing a slash. A byte that is not valid UTF-8, such as %FF, becomes U+FFFD.
           // In the fallback, ".../1.3" loses its slash and one pair of dots, which leaves ".1.3".
           Case{"https://u.example/files/Setup%201.3.exe?token=abc#x", "1.3", "Setup 1.3.exe"},
           Case{"https://u.example/files/", "1.3", "files"},
           Case{"https://u.example/files/./", "1.3", "files"},
           Case{"https://u.example/a/b.exe;jsessionid=1", "1.3", "b.exe"},
           Case{"https://u.example/a%2Fb.exe", "1.3", "b.exe"},       // an escaped "/" splits too
           Case{"https://u.example/a%5Cc.exe", "1.3", "c.exe"},       // and an escaped "\"
           Case{"https://u.example/x+y%zz.exe", "1.3", "x+y%zz.exe"},  // "+" and a bad escape stay
           Case{"https://u.example/%FF.exe", "1.3", "\xef\xbf\xbd.exe"},
           Case{"https://u.example", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/..", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/C%3Asetup.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/setup%00.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           // Names Windows cannot create as written: forbidden characters, devices (with any
           // extension, in any case), a trailing dot or blank.
           Case{"https://u.example/setup%3F.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/a%3Cb%3E.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/a%22b.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/a%7Cb*.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/CON", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/nul.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/Com1.tar.exe", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/lpt9", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/aux/", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/setup.exe.", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/setup.exe%20", "1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/console.exe", "1.3", "console.exe"},  // only the exact device names
           Case{"https://u.example/com10.exe", "1.3", "com10.exe"},
           Case{"https://u.example/lpt0.exe", "1.3", "lpt0.exe"},
           // The fallback keeps the name inside the updates folder whatever the version holds.
           Case{"https://u.example/", "../../1.3", "Quorvane-Setup-1.3.exe"},
           Case{"https://u.example/", "C:\\Windows\\1.3", "Quorvane-Setup-CWindows1.3.exe"},
           Case{"https://u.example/", ".../1.3", "Quorvane-Setup-.1.3.exe"},
           Case{"https://u.example/", "1.3<beta>|?*\"", "Quorvane-Setup-1.3beta.exe"},
       }) {
    SCOPED_TRACE(c.url + " " + c.version);
    // Only the version and the URL vary; the other fields are fillers and must not affect the
    // name.
    EXPECT_EQ(UpdateService::_target_filename(UpdateInfo{c.version, c.url, "", "", 0, "x", false}), c.expected);
  }
}

// There are three outcomes: a match, no match, and an ApiError when the trimmed text is neither
// empty nor 64 characters long.
TEST(UpdateChecksum, TrimmedCaseInsensitiveSixtyFourCharacters) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(UpdateService::_checksum_matches(std::string(64, 'A'), digest));
  EXPECT_TRUE(UpdateService::_checksum_matches(" \t" + digest + "\n", digest));
  EXPECT_FALSE(UpdateService::_checksum_matches(std::string(64, 'b'), digest));
  EXPECT_FALSE(UpdateService::_checksum_matches(std::string(64, 'z'), digest));  // not hexadecimal: simply no match
  // A blank checksum is a plain mismatch, not a format error, so a missing checksum never lets a
  // file pass.
  EXPECT_FALSE(UpdateService::_checksum_matches("  ", digest));
  // The first text has 64 characters only with its blank; trimmed it has 63 and is refused. The
  // length is therefore checked after trimming.
  for (const std::string& expected : {std::string(63, 'A') + " ", std::string(65, 'a')}) {
    try {
      UpdateService::_checksum_matches(expected, digest);
      // Without this line a call that throws nothing would pass unnoticed, because the checks on
      // the error sit in the catch block.
      ADD_FAILURE() << "no error for " << expected;
    } catch (const ApiError& error) {
      // The message repeats the text untrimmed, including the blank at the end of the first case.
      EXPECT_EQ(std::string(error.what()), "Unsupported checksum format: " + expected);
      EXPECT_FALSE(error.status_code);
    }
  }
}

}  // namespace
