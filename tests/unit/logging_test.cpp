/*
 * Checks logging from configuration to the bytes in the file or on standard error. Most tests
 * build paths under a temporary folder, call configure_logging, write through get_logger and then
 * read back what arrived. The outputs hang on a root shared by the whole process, so the fixture
 * detaches them after each test; an output left attached would keep the next test's log file
 * closed. Rotation is tested on a RotatingFileHandler directly, and unhandled failures through a
 * LogCapture.
 */
#include "quorvane/async/unhandled.h"
#include "quorvane/logging_utils.h"
#include "quorvane/paths.h"
#include "support/log_capture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvane;
using quorvane::testing::LogCapture;

namespace {

// A file that is missing or cannot be opened reads as an empty string, not as an error.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class LoggingTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the log file is let go before the temporary folder
  // is removed.
  void TearDown() override { reset_root_handlers(); }
  QTemporaryDir temp;
  fs::path dir() const { return temp.path().toStdString(); }
};

TEST_F(LoggingTest, LinesFollowTheFormatAndDebugIsDropped) {
  AppPaths paths = build_paths("/opt/q", dir() / "rt");
  configure_logging(paths);
  Logger logger = get_logger("quorvane.services.sample");
  // Below the level that is written; the last check of this test looks for its text and must not
  // find it.
  logger.debug("hidden %s", "debug");
  logger.info("Loaded %s nodes from %s (%d%%)", 3, std::string("vault"), 50);
  logger.warning("Toast fallback: %s - %s (%s)", "Title", "Text", QString("x"));
  // The exception takes a line of its own after the record, without time or level. Three visible
  // records therefore make four lines.
  logger.log(LogLevel::Error, std::make_exception_ptr(std::runtime_error("boom")), "Failed");
  std::string text = read_file(paths.logs_dir / "quorvane.log");
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARNING|ERROR)\] quorvane\.services\.sample: .*)");
  std::istringstream lines(text);
  std::vector<std::string> all;
  for (std::string l; std::getline(lines, l);) all.push_back(l);
  ASSERT_EQ(all.size(), 4u) << text;
  EXPECT_TRUE(std::regex_match(all[0], line)) << all[0];
  EXPECT_TRUE(all[0].ends_with("[INFO] quorvane.services.sample: Loaded 3 nodes from vault (50%)"));
  EXPECT_TRUE(all[1].ends_with("[WARNING] quorvane.services.sample: Toast fallback: Title - Text (x)"));
  EXPECT_TRUE(all[2].ends_with("[ERROR] quorvane.services.sample: Failed"));
  EXPECT_EQ(all[3], "std::runtime_error: boom");
  EXPECT_EQ(text.find("hidden"), std::string::npos);
}

TEST_F(LoggingTest, ConfiguringTwiceAddsNothingAndAppends) {
  AppPaths paths = build_paths("/opt/q", dir() / "rt");
  paths.ensure();
  // With the newline this is 500001 bytes. The log must still start with them afterwards, so
  // opening it neither empties nor rotates the file.
  std::string earlier(500000, 'x');
  earlier += '\n';
  std::ofstream(paths.logs_dir / "quorvane.log", std::ios::binary) << earlier;
  configure_logging(paths);
  // Removing one folder shows that the second call still creates folders although the output is
  // already attached.
  fs::remove_all(paths.ads_cache_dir);
  configure_logging(paths);  // only the folders come back
  EXPECT_TRUE(fs::is_directory(paths.ads_cache_dir));
  get_logger("quorvane").info("once");
  std::string text = read_file(paths.logs_dir / "quorvane.log");
  EXPECT_TRUE(text.starts_with(earlier));
  EXPECT_EQ(text.find("once"), text.rfind("once")) << "one line, not two";
}

TEST_F(LoggingTest, AnOutputAttachedEarlierKeepsTheFileClosed) {
  // Must come before configure_logging: the capture is the attached output that makes it leave the
  // file alone.
  LogCapture capture;
  AppPaths paths = build_paths("/opt/q", dir() / "rt");
  configure_logging(paths);
  EXPECT_FALSE(fs::exists(paths.logs_dir / "quorvane.log"));
  get_logger("quorvane").warning("to the capture only");
  EXPECT_EQ(capture.messages("quorvane", "WARNING"), std::vector<std::string>{"to the capture only"});
}

// Whatever stands where the log belongs, the log goes to standard error: a folder, a file in
// place of the logs folder, and (never followed, never waited for) a link or a FIFO.
TEST_F(LoggingTest, ARuntimeFolderThatCannotHoldTheLogLeavesStandardErrorAlone) {
  // The target of the planted link. Its content is compared after each case, so a log line written
  // through the link would show.
  const fs::path outside = dir() / "outside.txt";
  std::ofstream(outside) << "not the log";
  // plant puts the obstacle at the log's path or, for a file in place of the folder, at its
  // parent. folders_refused says whether creating the runtime folders is expected to fail and be
  // reported.
  struct Case {
    const char* name;
    std::function<void(const fs::path& log)> plant;
    bool folders_refused;
  };
  std::vector<Case> cases = {
      {"log-is-a-folder", [](const fs::path& log) { fs::create_directories(log); }, false},
      {"logs-is-a-file", [](const fs::path& log) { std::ofstream(log.parent_path()) << "in the way"; }, true},
  };
#ifndef _WIN32  // links need a privilege there, and FIFOs do not live among files
  cases.push_back({"log-is-a-link", [&](const fs::path& log) { fs::create_symlink(outside, log); }, false});
  // Opening a FIFO for writing normally blocks until a reader comes, so a plain open would hang
  // the test here.
  cases.push_back({"log-is-a-fifo", [](const fs::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppPaths paths = build_paths("/opt/q", dir() / c.name);
    fs::create_directories(paths.runtime_root);
    // A folder, link or FIFO needs the logs folder as its parent. In the refused case the name
    // must stay free, because plant puts a file there.
    if (!c.folders_refused) fs::create_directories(paths.logs_dir);
    c.plant(paths.logs_dir / "quorvane.log");
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(configure_logging(paths));
    get_logger("quorvane.services.sample").warning("first");
    get_logger("quorvane.services.sample").warning("second");
    std::string errors = ::testing::internal::GetCapturedStderr();
    // Without this the next case would find an output attached and never try its own log file.
    reset_root_handlers();

    EXPECT_NE(errors.find("Cannot open log file " + (paths.logs_dir / "quorvane.log").string()), std::string::npos) << errors;
    const std::string fallback = "Logging to standard error only.";
    EXPECT_NE(errors.find(fallback), std::string::npos) << errors;
    // The line above proved the text is there, so equal first and last positions mean it occurs
    // once, even after two records.
    EXPECT_EQ(errors.find(fallback), errors.rfind(fallback)) << "said once: " << errors;
    EXPECT_NE(errors.find("[WARNING] quorvane.services.sample: first\n"), std::string::npos) << errors;
    EXPECT_NE(errors.find("[WARNING] quorvane.services.sample: second\n"), std::string::npos) << errors;
    // Compares two truth values: the warning must appear when the folders are refused and be
    // absent otherwise.
    EXPECT_EQ(errors.find("[WARNING] quorvane: Cannot create the runtime folders") != std::string::npos, c.folders_refused)
        << errors;
    EXPECT_TRUE(fs::is_directory(paths.ads_cache_dir)) << "the other folders are made all the same";
    EXPECT_EQ(read_file(outside), "not the log");
  }
}

TEST_F(LoggingTest, RotationShiftsFiveBackups) {
  fs::path log = dir() / "quorvane.log";
  // Fills all five backup places, so that one rotation has to drop the oldest.
  for (int n = 1; n <= 5; ++n) std::ofstream(log.string() + "." + std::to_string(n)) << "backup " << n;
  std::string line(99, 'a');
  line += '\n';  // 100 bytes
  {
    RotatingFileHandler handler(log, 1000, 5);
    for (int i = 0; i < 9; ++i) handler.write_line(line);
    // The handler is still open, so the size shows that lines reach the file as they are written.
    EXPECT_EQ(fs::file_size(log), 900u);
    EXPECT_EQ(read_file(log.string() + ".1"), "backup 1") << "900 + 100 reaches the limit only with the next line";
    handler.write_line(line);  // 900 + 100 = 1000: rotates first
  }
  EXPECT_EQ(fs::file_size(log), 100u);
  // The nine old lines, 900 bytes, moved to .1 and the tenth began a new file. Each backup moved
  // up by one: "backup 4" is now .5, and "backup 5" is gone.
  EXPECT_EQ(fs::file_size(log.string() + ".1"), 900u);
  EXPECT_EQ(read_file(log.string() + ".2"), "backup 1");
  EXPECT_EQ(read_file(log.string() + ".5"), "backup 4");
  EXPECT_FALSE(fs::exists(log.string() + ".6"));
}

TEST_F(LoggingTest, UnhandledFailuresAreLoggedAtCritical) {
  LogCapture capture;
  install_exception_logging();
  async::report_unhandled(std::make_exception_ptr(std::logic_error("lost")));
  auto lines = capture.matching("[CRITICAL] quorvane.unhandled: Unhandled exception");
  // The failure and its exception text arrive as a single captured record.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("std::logic_error: lost"), std::string::npos);
  // The hook belongs to the process, so it is cleared before later tests run.
  async::set_unhandled_hook({});
}

}  // namespace
