/*
 * Checks how raw child output becomes lines: first the splitter alone on hand-cut pieces, then the
 * pump on the stream of a real child process. Pumped does a whole run in its constructor, where
 * one callback gathers the lines and another signals the end, so the tests only compare finished
 * results.
 */
#include "quorvane/services/output_pump.h"
#include "quorvane/util/line_splitter.h"

#include "support/log_capture.h"
#include "support/no_leftovers.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using quorvane::LogLevel;
using quorvane::OutputPump;
using quorvane::util::LineSplitter;

// Registered during static initialisation, ahead of the test run; GoogleTest takes ownership and
// deletes the environment.
static auto* const leftovers = ::testing::AddGlobalTestEnvironment(new quorvane::testing::NoLeftovers);

namespace {

TEST(LineSplitter, EndsLinesAtLfCrAndCrLfAcrossPieces) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  // The LF that opens the second piece belongs to the CR before it, so no empty line follows
  // "two"; "fo" and "ur" join into "four".
  for (std::string_view piece : {"one\ntwo\r", "\nthree\rfo", "ur\r\n\n", "last"}) {
    for (auto& line : splitter.feed(piece)) lines.push_back(line);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four", ""}));
  EXPECT_EQ(splitter.finish(), "last");
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

#ifndef _WIN32  // the child that writes the output is /bin/sh
// Runs coreutils' printf with `format` as a child and pumps one of its streams until it ends.
struct Pumped {
  std::vector<std::string> lines;
  quorvane::testing::LogCapture log;

  Pumped(const std::string& format, bool to_error, LogLevel level, bool with_callback) {
    QTemporaryDir folder;
    // The format travels as $0, so the shell leaves its backslashes alone and printf expands them.
    std::vector<std::string> arguments = {"-c", to_error ? "/usr/bin/printf \"$0\" >&2" : "/usr/bin/printf \"$0\"", format};
    quorvane::platform::ChildProcess child("/bin/sh", arguments, folder.path().toStdString());
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    OutputPump::LineCallback on_line;
    if (with_callback) on_line = [this](const std::string& text) { lines.push_back(text); };
    auto on_end = [&] {
      std::lock_guard lock(mutex);
      done = true;
      ended.notify_all();
    };
    auto& stream = to_error ? child.standard_error() : child.standard_output();
    // Declared after the mutex, the condition and the flag, so it is destroyed before the things
    // its end callback refers to.
    OutputPump pump(stream, level, on_line, on_end);
    std::unique_lock lock(mutex);
    // The predicate covers an end signalled before the wait begins; the limit turns a hang into a
    // failed check.
    ended.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
    EXPECT_TRUE(done);
  }
};

TEST(OutputPump, PassesStrippedNonBlankLinesThenLogsThem) {
  // The bytes 377 and 376 (octal) are not valid UTF-8 and each becomes one U+FFFD, while colour
  // codes and inner blanks survive.
  Pumped pumped("  sing-box started  \\n\\n   \\n\\033[36mINFO\\033[0m  two  words\\rcr\\r\\nbad \\377\\376 bytes\\nno end",
                false, LogLevel::Info, true);
  std::vector<std::string> expected{"sing-box started", "\x1b[36mINFO\x1b[0m  two  words", "cr",
                                    "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes", "no end"};
  EXPECT_EQ(pumped.lines, expected);
  std::vector<std::string> logged;
  for (auto& line : expected) logged.push_back("sing-box: " + line);
  EXPECT_EQ(pumped.log.messages("quorvane.services.singbox_manager", "INFO"), logged);
}

TEST(OutputPump, WithoutCallbackOnlyLogsAtItsLevel) {
  Pumped pumped("failure\\n", true, LogLevel::Warning, false);
  EXPECT_TRUE(pumped.lines.empty());
  EXPECT_EQ(pumped.log.messages("quorvane.services.singbox_manager", "WARNING"), std::vector<std::string>{"sing-box: failure"});
}

#endif

}  // namespace
