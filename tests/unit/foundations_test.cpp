// Folder layout, the service error type, text helpers and the command line.

#include "quorvane/command_line.h"
#include "quorvane/constants.h"
#include "quorvane/errors.h"
#include "quorvane/paths.h"
#include "quorvane/platform/system.h"
#include "quorvane/util/text.h"
#include "quorvane/util/time.h"
#include "support/scoped_env.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <fstream>

#ifdef _WIN32
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace quorvane;
using quorvane::testing::ScopedEnv;

namespace {

// Walks through the sources of the runtime folder in order of precedence: the program's own
// variable, then the platform's data folder. Each block has its own ScopedEnv, so that its
// settings stay apart from those of the next.
TEST(PathsTest, RuntimeRootFromTheEnvironmentIsTrimmedAndTakenLiterally) {
  {
    ScopedEnv env;
    env.set("QUORVANE_RUNTIME_ROOT", "  /data/QV \t");
    AppPaths paths = build_paths();
    EXPECT_EQ(paths.runtime_root, "/data/QV");
    EXPECT_EQ(paths.runtime_core_dir, "/data/QV/core");
    EXPECT_EQ(paths.cfst_result_file, "/data/QV/core/result.csv");
    EXPECT_EQ(paths.logs_dir, "/data/QV/logs");
    EXPECT_EQ(paths.ads_cache_dir, "/data/QV/ads/cache");
    EXPECT_EQ(paths.state_file, "/data/QV/state.json");
    EXPECT_EQ(paths.vault_file, "/data/QV/vault.bin");
    EXPECT_EQ(paths.key_file, "/data/QV/vault.key");
  }
  {
    ScopedEnv env;
    // A relative value is kept relative; it is not resolved against the working directory.
    env.set("QUORVANE_RUNTIME_ROOT", "rt");
    EXPECT_EQ(build_paths().runtime_root, "rt");
  }
#ifdef _WIN32
  {
    // The shell's known folder, whatever the environment says.
    wchar_t* known = nullptr;
    ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DONT_VERIFY, nullptr, &known)));
    // The path takes its own copy of the text, so the shell's buffer, which the caller has to
    // release, can be freed right after.
    const fs::path local_app_data(known);
    CoTaskMemFree(known);
    ScopedEnv env;
    env.set("QUORVANE_RUNTIME_ROOT", "   ");
    // A decoy that differs from the shell's answer: a build_paths that trusted this variable would
    // fail the check below. The blank root above counts as not set, since nothing is left after
    // trimming.
    env.set("LOCALAPPDATA", "C:\\Users\\Zoe\\AppData\\Local");
    env.unset("USERPROFILE");
    EXPECT_EQ(build_paths().runtime_root, local_app_data / "Quorvane");
  }
  {
    // The variable as the process got it, with letters outside every ANSI code page: the wide
    // environment, not the C runtime's converted copy (which never sees this change either).
    ScopedEnv env;
    env.set("QUORVANE_RUNTIME_ROOT", "");
    const std::wstring persian_chinese = L"C:\\Users\\\u0632\u0647\u0631\u0627\\\u8fd0\u884c\u6587\u4ef6";
    // Set through the wide API with spaces around it, which shows that this route trims the value
    // as well.
    ASSERT_TRUE(SetEnvironmentVariableW(L"QUORVANE_RUNTIME_ROOT", (L"  " + persian_chinese + L" ").c_str()));
    EXPECT_EQ(build_paths().runtime_root.wstring(), persian_chinese);
  }
#else
  {
    ScopedEnv env;
    // Blank after trimming counts as not set, so the data folder decides. The program's name is
    // appended to that folder, whereas the program's own variable names the runtime folder itself.
    env.set("QUORVANE_RUNTIME_ROOT", "   ");
    env.set("XDG_DATA_HOME", "/xdg/data");
    EXPECT_EQ(build_paths().runtime_root, "/xdg/data/Quorvane");
  }
  {
    ScopedEnv env;
    env.unset("QUORVANE_RUNTIME_ROOT");
    env.unset("XDG_DATA_HOME");
    // The last step: with neither variable set, the conventional .local/share below the home
    // folder is used.
    env.set("HOME", "/home/someone");
    EXPECT_EQ(build_paths().runtime_root, "/home/someone/.local/share/Quorvane");
  }
#endif
}

TEST(PathsTest, InstallTreeLiesBesideTheExecutable) {
  AppPaths paths = build_paths();
  EXPECT_TRUE(paths.workspace.is_absolute());
  EXPECT_TRUE(fs::exists(paths.workspace));
  // These three are compared as paths only; just the workspace itself has to exist, so the test
  // does not need a complete install tree.
  EXPECT_EQ(paths.i18n_dir, paths.workspace / "quorvane" / "assets" / "i18n");
  EXPECT_EQ(paths.template_dir, paths.workspace / "docs" / "config-templates");
  EXPECT_EQ(paths.source_core_dir, paths.workspace / "core");
}

TEST(PathsTest, EnsureCreatesPrivateFoldersAndRefusesAFileInTheWay) {
  QTemporaryDir temp;
  // Neither "deep" nor "runtime" exists yet, so ensure has to create the missing parents too.
  fs::path root = fs::path(temp.path().toStdString()) / "deep" / "runtime";
  AppPaths paths = build_paths("/opt/quorvane", root);
  paths.ensure();
  paths.ensure();  // again: nothing changes, no error
  for (const fs::path& folder : {root, paths.runtime_core_dir, paths.ads_cache_dir, paths.logs_dir}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
#ifndef _WIN32
    // Compares all permission bits, not just the owner's: the folder has to be exactly 0700, so a
    // single bit for group or others fails the check.
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
#endif
  }
  EXPECT_FALSE(fs::exists(root / "updates"));

  fs::path other = fs::path(temp.path().toStdString()) / "other";
  fs::create_directories(other);
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // ensure meets it.
  std::ofstream(other / "logs") << "not a folder";
  AppPaths blocked = build_paths("/opt/quorvane", other);
  EXPECT_THROW(blocked.ensure(), fs::filesystem_error);
  // A failure undoes nothing: the folders that could be made are there after the exception, and
  // only the blocked one is missing.
  EXPECT_TRUE(fs::is_directory(blocked.runtime_core_dir));
  EXPECT_TRUE(fs::is_directory(blocked.ads_cache_dir));
}

// The folders inside the runtime folder are the program's own: a link planted in the place of
// one is replaced by a real folder, and what it pointed at is left alone. The runtime folder
// itself may be reached through a link of the user's.
TEST(PathsTest, EnsureReplacesLinksInsideTheRuntimeFolder) {
#ifdef _WIN32
  // The skip returns from the test body at run time; the code below is still compiled on Windows.
  GTEST_SKIP() << "symbolic links need a privilege on Windows";
#endif
  QTemporaryDir temp;
  const fs::path base = temp.path().toStdString();
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directories(elsewhere / "kept");
  fs::create_directories(base / "real-runtime");
  // The runtime folder itself is reached through a link here, and this one has to survive, unlike
  // the three planted inside it.
  fs::create_directory_symlink(base / "real-runtime", base / "runtime");
  AppPaths paths = build_paths("/opt/quorvane", base / "runtime");
  fs::create_directory_symlink(elsewhere, paths.runtime_core_dir);
  fs::create_directory_symlink(elsewhere, paths.logs_dir);
  // For a dangling link fs::exists answers false although the name is taken, so a check that
  // follows links would miss this case.
  fs::create_symlink(base / "nowhere", paths.runtime_root / "ads");  // dangling

  paths.ensure();
  for (const fs::path& folder : {paths.runtime_core_dir, paths.ads_cache_dir.parent_path(), paths.ads_cache_dir,
                                 paths.logs_dir}) {
    // symlink_status looks at the entry itself. is_directory would follow a link to a folder and
    // pass even if nothing had been replaced.
    EXPECT_EQ(fs::symlink_status(folder).type(), fs::file_type::directory) << folder;
  }
  EXPECT_TRUE(fs::is_symlink(paths.runtime_root));
  EXPECT_TRUE(fs::is_directory(base / "real-runtime" / "core"));
  // The one entry is "kept". More would mean that folders were made through the link, and none
  // that the link's target was emptied along with it.
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1) << "nothing made there";
  EXPECT_FALSE(fs::exists(base / "nowhere"));
}

// The order of choice: a "detail" that is a non-blank string wins, trimmed; otherwise "error" is
// used, with ": " and "message" added if that is a non-blank string. So a list as detail beside
// error "E" gives "E", while a message alone gives the general text.
TEST(ApiErrorTest, MessagesFromErrorAnswers) {
  struct Case {
    const char* payload;  // JSON text, or raw text when not JSON
    const char* message;
  };
  const Case cases[] = {
      {R"({"detail": "  Not found  "})", "Not found"},
      {R"({"detail": "", "error": "bad_request", "message": "missing id"})", "bad_request: missing id"},
      {R"({"detail": ["a", "b"], "error": "E"})", "E"},
      {R"({"error": "E", "message": 5})", "E"},
      {R"({"error": " E ", "message": "  "})", "E"},
      {R"({"message": "only a message"})", "Unexpected server response"},
      {R"({"detail": "   "})", "Unexpected server response"},
      {R"([1, 2])", "Unexpected server response"},
      {R"(null)", "Unexpected server response"},
      {R"(<html>Bad gateway</html>)", "Unexpected server response"},
  };
  for (const Case& c : cases) {
    // Text that is not JSON is wrapped as a JSON string, since parsing it would throw. The text
    // "null" does parse and gives a JSON null, which is a payload, unlike the nullopt passed at
    // the end.
    ordered_json payload = ordered_json::accept(c.payload) ? ordered_json::parse(c.payload) : ordered_json(c.payload);
    ApiError error = normalize_api_error(404, payload);
    EXPECT_EQ(error.message, c.message) << c.payload;
    EXPECT_EQ(error.status_code, 404);
    EXPECT_EQ(error.payload, payload) << "the payload is kept unchanged";
  }
  EXPECT_EQ(normalize_api_error(503, std::nullopt).message, "Unexpected server response");
}

// The service's own words are outside text: a long one is cut with a mark, and what the
// client sent (its id) or what the service holds for it (node links) never comes back in them.
TEST(ApiErrorTest, TheServicesWordsAreCutAndKeepNoSecret) {
  const std::string client_id = "windows-0f6b3c7e-1111-4222-8333-944445555666";
  const std::string detail = "Client " + client_id + " may not use vless://uuid-1@node.example:443?x=1#Tokyo here, " +
                             std::string(1024 * 1024, 'x');
  const ordered_json payload = {{"detail", detail}};
  ApiError error = normalize_api_error(503, payload, {client_id});
  // The replacements come before the cut: the text up to "here, " takes 46 characters after them,
  // and nine of the x fill up the 55.
  EXPECT_EQ(error.message.substr(0, 55), "Client [hidden] may not use [node link] here, xxxxxxxxx");
  EXPECT_TRUE(error.message.ends_with("x…"));
  // Counted as a QString because the limit is in characters: in UTF-8 the mark alone takes three
  // bytes, here it is the one extra unit.
  EXPECT_EQ(QString::fromStdString(error.message).size(), static_cast<qsizetype>(OUTSIDE_TEXT_LIMIT + 1));
  EXPECT_EQ(error.payload, payload) << "the body itself is kept as it came";

  // The two parts are cut separately, so an overlong error does not push the message out. The link
  // is recognised in capitals too.
  ApiError joined = normalize_api_error(500, ordered_json{{"error", std::string(400, 'e')}, {"message", "VLESS://a@b"}});
  EXPECT_EQ(joined.message, std::string(OUTSIDE_TEXT_LIMIT, 'e') + "…: [node link]");
}

TEST(OutsideTextTest, OnlyPlainShortTextPassesUnchanged) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string limit_text(OUTSIDE_TEXT_LIMIT, 'a');
  // Exactly at the limit in characters but twice that in bytes, so a cut that counted bytes would
  // shorten it too early.
  std::string wide_text;  // two bytes a character
  for (std::size_t i = 0; i < OUTSIDE_TEXT_LIMIT; ++i) wide_text += "\u00e9";
  // Control characters become one space each, so an answer cannot start a new log line or colour a
  // terminal: "\r\t\x1b" gives three spaces, "\x7f" and U+0085 two. A node link ends at a quote,
  // which stays in the text.
  const Case cases[] = {
      {"Service busy", "Service busy"},
      {limit_text, limit_text},
      {limit_text + "b", limit_text + "…"},
      {wide_text + "é", wide_text + "…"},  // cut between characters, never inside one
      {"line\nforged\r\t\x1b[31mred\x7f\u0085end", "line forged   [31mred  end"},
      {"bad \xff bytes", "bad \uFFFD bytes"},
      {"see vless://id@host:1?a=b#x\"quoted\" and 'vless://id@other'", "see [node link]\"quoted\" and '[node link]'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outside_text(c.text), c.expected) << c.text.substr(0, 40);
  }
  // Each occurrence is hidden, and an empty secret is ignored; taken literally, it would match at
  // every position.
  EXPECT_EQ(outside_text("id=abc; again abc", {"abc", ""}), "id=[hidden]; again [hidden]");
}

TEST(ApiErrorTest, TextFormShowsTheStatusInBrackets) {
  EXPECT_STREQ(ApiError(404, "Not found").what(), "[404] Not found");
  EXPECT_STREQ(ApiError(0, "M").what(), "[0] M");
  // No status means no brackets at all, while 0 is shown like any other status.
  EXPECT_STREQ(ApiError(std::nullopt, "M").what(), "M");
  EXPECT_EQ(failure_text(std::make_exception_ptr(ApiError(500, "Down"))), "[500] Down");
  // The report differs from the text in naming the exception's type in front.
  EXPECT_EQ(failure_report(std::make_exception_ptr(ApiError(500, "Down"))), "quorvane::ApiError: [500] Down");
}

TEST(TextTest, StripsLikePythonAndRepairsUtf8) {
  EXPECT_EQ(util::strip(" \t\n a b \r\x0b\x0c"), "a b");
  EXPECT_EQ(util::strip("\u00a0\u3000x\u2003"), "x");
  EXPECT_EQ(util::strip("\u200bx"), "\u200bx") << "a zero-width space is not white space";
  EXPECT_EQ(util::strip(""), "");
  struct Case {
    std::string in, out;
  };
  // A cut-off sequence that began validly becomes one replacement: "\xe6\x97" gives one. Where the
  // second byte already rules the sequence out, each byte is replaced: "\xed\xa0\x80" gives three,
  // and "\xf4\x90\x80\x80", beyond U+10FFFF, four.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xe6\x97\xa5", "\xe6\x97\xa5"},
      {"a\xffz", "a\ufffdz"},
      {"\xe6\x97", "\ufffd"},                 // a truncated sequence is one replacement
      {"\xe6\x97z", "\ufffdz"},
      {"\xed\xa0\x80", "\ufffd\ufffd\ufffd"},  // an encoded surrogate is invalid byte by byte
      {"\xc0\xaf", "\ufffd\ufffd"},            // overlong forms are invalid
      {"\xf4\x90\x80\x80", "\ufffd\ufffd\ufffd\ufffd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(util::sanitize_utf8(c.in), c.out);
    // Ties the two helpers together: text is valid exactly when repairing it changes nothing.
    EXPECT_EQ(util::is_valid_utf8(c.in), c.in == c.out);
  }
}

TEST(TimeTest, CalendarDatesAreTakenInUtcPlusEight) {
  auto at = [](const char* iso) { return QDateTime::fromString(iso, Qt::ISODate); };
  // 15:59:59 UTC is 23:59:59 at UTC+8, still the same day; one second later it is midnight, and
  // both day and year change.
  EXPECT_EQ(util::cst_date(at("2024-12-31T15:59:59Z")), "2024-12-31");
  EXPECT_EQ(util::cst_date(at("2024-12-31T16:00:00Z")), "2025-01-01");
  EXPECT_EQ(util::cst_date(at("2024-12-31T16:30:00Z")), "2025-01-01");

  ScopedEnv env;
  // The C library may hold on to an earlier zone, so tzset has to follow the change before any
  // local time is formatted.
  env.set("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(util::iso_local_timestamp(at("2024-05-01T09:30:05Z")), "2024-05-01T09:30:05+00:00");
  // A fraction is written with six digits, .250 becoming .250000, and is left out entirely when it
  // is zero, as in the line above.
  EXPECT_EQ(util::iso_local_timestamp(at("2024-05-01T09:30:05.250Z")), "2024-05-01T09:30:05.250000+00:00");
}

TEST(CommandLineTest, OptionsCountOnlyWhenWhole) {
  std::vector<std::string> args{"--verbose", "--resume-connect"};
  EXPECT_TRUE(has_option(args, "--resume-connect"));
  EXPECT_FALSE(has_option({"--Resume-Connect"}, "--resume-connect"));
  EXPECT_FALSE(has_option({"--resume-connect=1"}, "--resume-connect"));
  EXPECT_FALSE(has_option({}, "--resume-connect"));
#ifndef _WIN32  // Windows reads the process's own wide command line
  // Arrays rather than literals, because argv holds pointers to writable characters.
  char program[] = "/opt/Quorvane";
  char flag[] = "--resume-connect";
  char* argv[] = {program, flag};
  // The flag is already in argv here, but a count of 1 keeps it out: entries beyond argc must not
  // be read.
  EXPECT_FALSE(has_option(platform::command_line_arguments(1, argv), "--resume-connect"))
      << "the program's own path is no option";
  EXPECT_TRUE(has_option(platform::command_line_arguments(2, argv), "--resume-connect"));
#endif
}

TEST(CommandLineTest, ACopyGetsTheRuntimeFolderAndTheServerOverride) {
  ScopedEnv env;
  env.unset("QUORVANE_SERVER_OVERRIDE");
  // The relative folder is passed on as an absolute path, so it means the same place to a copy
  // that starts in another working directory.
  const fs::path root = fs::absolute("runtime folder");
  EXPECT_EQ(carried_environment_arguments("runtime folder"),
            (std::vector<std::string>{"--runtime-root", root.string()}));
  env.set("QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:9");
  const std::vector<std::string> carried = carried_environment_arguments(root);
  EXPECT_EQ(carried, (std::vector<std::string>{"--runtime-root", root.string(), "--server-override", "http://127.0.0.1:9"}));

  // The copy takes both back into its environment, where the folder layout and the server
  // discovery read them; a trailing option without a value changes nothing.
  env.unset("QUORVANE_SERVER_OVERRIDE");
  // A different value is set first, so the checks below pass only if the arguments really replace
  // it. The unrelated option in front has to be passed over.
  env.set("QUORVANE_RUNTIME_ROOT", "elsewhere");
  std::vector<std::string> arguments{"--resume-connect"};
  arguments.insert(arguments.end(), carried.begin(), carried.end());
  apply_carried_environment(arguments);
  EXPECT_EQ(build_paths().runtime_root, root);
  EXPECT_EQ(platform::environment_variable("QUORVANE_SERVER_OVERRIDE"), "http://127.0.0.1:9");
  // Both variables were set by the call before, so a missing value that cleared or blanked the
  // folder would show in the next line.
  apply_carried_environment({"--runtime-root"});
  EXPECT_EQ(build_paths().runtime_root, root);
}

TEST(ConstantsTest, LanguagesCompareExactly) {
  EXPECT_TRUE(is_supported_language("zh-CN"));
  EXPECT_FALSE(is_supported_language("zh-cn"));
  EXPECT_FALSE(is_supported_language(""));
  // Pinned by position: an argument inserted further up would shift the later ones and show up
  // here.
  EXPECT_EQ(CFST_ARGS[0], "-dn");
  EXPECT_EQ(CFST_ARGS[5], "400");
  EXPECT_TRUE(BOOTSTRAP_CURRENT_SERVER.starts_with("https://"));
  EXPECT_TRUE(GEOSITE_CN_URL.ends_with("/SagerNet/sing-geosite/rule-set/geosite-cn.srs"));
}

}  // namespace
