// The preferred-address search against the speed-test tool's stand-in: a real child process
// that prints scripted lines, writes result.csv and reacts to being asked to end.

#include "quorvane/async/awaitables.h"
#include "quorvane/async/task_loop.h"
#include "quorvane/constants.h"
#include "quorvane/paths.h"
#include "quorvane/services/local_preferred_service.h"
#include "quorvane/services/runtime_resources.h"
#include "support/event_loop.h"
#include "support/log_capture.h"
#include "support/scoped_env.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quorvane;
using nlohmann::ordered_json;
using quorvane::testing::LogCapture;
using quorvane::testing::run_until_complete;
using quorvane::testing::ScopedEnv;
using quorvane::testing::spin_until;

namespace {

// The last column holds an airport code. The first test expects LAX in the second row to come back
// as country code US.
const std::string kResult =
    "IP 地址,已发送,已接收,丢包率,平均延迟,下载速度 (MB/s),地区码\n"
    "104.16.1.1,4,4,0.00,150.25,12.5,HKG\n"
    "104.16.1.2,4,4,0.00,151.00,11.0,LAX\n";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A search over a temporary install and runtime folder whose tool is the stand-in, run by
// the script each test gives it.
class LocalPreferredServiceTest : public ::testing::Test {
 protected:
  // The variable has to be set before a search starts, because the child process takes its
  // environment from this one at that moment.
  void SetUp() override {
    fs::path root = dir.path().toStdString();
    paths = build_paths(root / "install", root / "runtime");
    fs::create_directories(paths.source_core_dir);
    // Each test gets its own copy of the tool, so the test that deletes it leaves the built one
    // alone.
    fs::copy_file(fs::path(QUORVANE_TEST_TOOLS_DIR) / "cfst", paths.source_core_dir / "cfst");
    script_file = root / "script.json";
    env.set("QUORVANE_CFST_SCRIPT", script_file.string());
    resources = std::make_unique<RuntimeResourceManager>(paths);
    service = std::make_unique<LocalPreferredService>(*resources, 300ms);
  }
  // Replaces the previous script, so call it before start(). The steps run in order, and on_term
  // says how the tool reacts to being asked to end: "exit" or "ignore".
  void script(ordered_json steps, std::string on_term = "exit") {
    std::ofstream(script_file) << ordered_json{{"steps", std::move(steps)}, {"on_term", on_term}}.dump();
  }

  // Starts a search whose progress lines are collected in `lines`.
  async::TaskHandle<LocalPreferredResult> start(int timeout_seconds = LocalPreferredService::DEFAULT_TIMEOUT_SECONDS) {
    // The callback writes into this fixture, so the fixture has to outlive the search.
    return async::spawn(service->run([this](const std::string& line) { lines.push_back(line); }, timeout_seconds));
  }
  // Rethrows the failure of a search that did not succeed; use failure_of(start()) where a failure
  // is expected.
  LocalPreferredResult run_to_end(int timeout_seconds = LocalPreferredService::DEFAULT_TIMEOUT_SECONDS) {
    auto handle = start(timeout_seconds);
    spin_until([&] { return handle.done(); }, 30s);
    return handle.result();
  }
  // Turns the outcome into text so that it can sit in a table of cases. "no failure" stands for a
  // normal result.
  std::string failure_of(async::TaskHandle<LocalPreferredResult> handle) {
    spin_until([&] { return handle.done(); }, 30s);
    try {
      handle.result();
    } catch (const std::exception& error) {
      return error.what();
    }
    return "no failure";
  }
  // Compares whole lines, so a line that merely contains the text does not count.
  bool saw(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }

  ordered_json invocation() const { return ordered_json::parse(read_text(paths.runtime_core_dir / "invocation.json")); }
  // Whether the tool of the last search has ended (the search reaped it, so its id is gone).
  bool tool_ended() const {
    pid_t pid = invocation()["pid"].get<pid_t>();
    // Signal 0 sends nothing and only looks the process up. A child that has ended but is not yet
    // reaped would still be found, so ESRCH proves both.
    return ::kill(pid, 0) == -1 && errno == ESRCH;
  }
  // The file stays until it is removed, so a test with several searches has to delete it in
  // between.
  bool asked_to_end() const { return fs::exists(paths.runtime_core_dir / "terminated.txt"); }

  // Declared first and so destroyed last: the service and its resources are gone before the folder
  // is deleted.
  QTemporaryDir dir;
  ScopedEnv env;
  AppPaths paths;
  fs::path script_file;
  std::unique_ptr<RuntimeResourceManager> resources;
  std::unique_ptr<LocalPreferredService> service;
  std::vector<std::string> lines;
};

TEST_F(LocalPreferredServiceTest, PassesLinesOnInOrderAndEndsTheToolOnceTheResultIsAnnounced) {
  LogCapture log;
  // Both \r and \n end a line, and blank lines are dropped, so the first step gives a, b and c.
  // GBK output is decoded and trimmed. The announcement is recognised in upper case too, and
  // nothing after it is passed on: neither "after", printed in the same step, nor "late".
  script({{{"print", "a\r\n\r\nb\rc\n"}},
          {{"print_gbk", "  测试中 GBK\n"}},
          {{"print", "进度 50%\r   \n"}},
          {{"sleep", 0.05}},
          {{"write_result", kResult}},
          {{"print", "Results written to RESULT.CSV\nafter\n"}},
          {{"sleep", 0.05}},
          {{"print", "late\n"}},
          {{"hang", true}}});
  QElapsedTimer clock;
  clock.start();
  LocalPreferredResult result = run_to_end();

  // The script ends in a hang, so a quick return means that the search ended the tool itself.
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "测试中 GBK", "进度 50%", "Results written to RESULT.CSV"}));
  ASSERT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(result.entries[1].at("country_code"), "US");
  EXPECT_TRUE(asked_to_end());
  EXPECT_TRUE(tool_ended());

  ordered_json call = invocation();
  EXPECT_EQ(call["args"], ordered_json(std::vector<std::string>(CFST_ARGS.begin(), CFST_ARGS.end())));
  // The temporary folder may be reached through a symbolic link, while the child reports its
  // resolved working directory.
  EXPECT_EQ(fs::path(call["cwd"].get<std::string>()), fs::canonical(paths.runtime_core_dir));
  EXPECT_EQ(log.messages("quorvane.services.local_preferred_service", "INFO"),
            (std::vector<std::string>{"Starting local preferred IP scan", "Local preferred completed with 2 entries"}));
}

TEST_F(LocalPreferredServiceTest, AnnouncementCountsOnlyOnceTheFileExists) {
  // The first line already names result.csv, but no file exists yet. Ending the tool there would
  // lose the result, so the search has to pass the line on and wait for the second announcement.
  script({{{"print", "writing result.csv\n"}},
          {{"sleep", 0.1}},
          {{"write_result", kResult}},
          {{"print", "result.csv written\n"}},
          {{"hang", true}}});
  LocalPreferredResult result = run_to_end();
  EXPECT_EQ(result.entries.size(), 2u);
  EXPECT_EQ(lines, (std::vector<std::string>{"writing result.csv", "result.csv written"}));
  EXPECT_TRUE(tool_ended());
}

TEST_F(LocalPreferredServiceTest, ExitCodeAndResultFileDecideTheOutcome) {
  struct Case {
    int exit_code;
    bool writes_result;
    std::string failure;
  };
  // A result file outweighs the exit code: code 3 with a file is a success. The cases share one
  // runtime folder, so the third also needs the file of the second to be deleted when its run
  // starts.
  const std::vector<Case> cases{
      {0, true, "no failure"},
      {3, true, "no failure"},
      {3, false, "cfst exited with code 3"},
      {0, false, "result.csv not found"},
  };
  for (const auto& c : cases) {
    ordered_json steps = ordered_json::array();
    // Output that ends without a line break still has to be delivered when the tool exits.
    steps.push_back({{"print", "last line without a break"}});
    if (c.writes_result) steps.push_back({{"write_result", kResult}});
    steps.push_back({{"exit", c.exit_code}});
    script(steps);
    lines.clear();
    EXPECT_EQ(failure_of(start()), c.failure) << c.exit_code << " " << c.writes_result;
    EXPECT_EQ(lines, std::vector<std::string>{"last line without a break"});
  }
}

TEST_F(LocalPreferredServiceTest, LongLinesWaitForTheirBreakUpToTheLimit) {
  const std::string exact(65536, 'x');
  const std::string longer(70000, 'y');
  // The pause leaves a buffer of exactly 65536 characters waiting before "z" and the break arrive,
  // which makes a first line of 65537. The 70000 characters that follow go over the limit and are
  // cut into two lines.
  script({{{"print", exact}}, {{"sleep", 0.2}}, {{"print", "z\n" + longer + "\n"}}, {{"write_result", kResult}}});
  run_to_end();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], exact + "z") << "a buffer of exactly the limit waits for its break";
  EXPECT_GT(lines[1].size(), 65536u);
  // The cut may come up to 4096 characters late, so the first part has 65537 to 69632 characters
  // and the second the remaining 4463 to 368. Joined, they must give the whole line.
  EXPECT_LE(lines[1].size(), 65536u + 4096u);
  EXPECT_EQ(lines[1] + lines[2], longer);
}

TEST_F(LocalPreferredServiceTest, TimesOutWithTheToolEnded) {
  script({{{"print", "scanning\n"}}, {{"hang", true}}});
  QElapsedTimer clock;
  clock.start();
  // The tool never ends by itself, so the one-second limit is what stops this search. The clock
  // checks that it stops neither early nor much later.
  EXPECT_EQ(failure_of(start(1)), "Local preferred timed out");
  EXPECT_GE(clock.elapsed(), 1000);
  EXPECT_LT(clock.elapsed(), 5000);
  EXPECT_TRUE(asked_to_end());
  EXPECT_TRUE(tool_ended());
}

TEST_F(LocalPreferredServiceTest, CancelEndsARunningSearchAndKillsAToolThatIgnoresIt) {
  for (std::string on_term : {"exit", "ignore"}) {
    script({{{"print", "scanning\n"}}, {{"hang", true}}}, on_term);
    // Otherwise "scanning" from the first round would satisfy the wait below before the second
    // tool has started.
    lines.clear();
    auto handle = start();
    ASSERT_TRUE(spin_until([&] { return saw("scanning"); }, 10s));
    QElapsedTimer clock;
    clock.start();
    run_until_complete(service->cancel());
    // Checked before waiting for the search's own handle: cancel() may not complete until the tool
    // is gone, even one that ignores the request.
    EXPECT_TRUE(tool_ended()) << on_term;
    EXPECT_LT(clock.elapsed(), 3000) << on_term;
    ASSERT_TRUE(spin_until([&] { return handle.done(); }, 10s));
    EXPECT_TRUE(handle.cancelled()) << on_term;
    EXPECT_TRUE(asked_to_end());
    // Keeps the mark of this round from passing the check of the next one.
    fs::remove(paths.runtime_core_dir / "terminated.txt");
  }
}

TEST_F(LocalPreferredServiceTest, CancelAfterTheResultIsWrittenStillReturnsIt) {
  // The result is written before "working" is printed, so the file surely exists once that line is
  // seen. The line does not name result.csv, so the search keeps running until cancel().
  script({{{"write_result", kResult}}, {{"print", "working\n"}}, {{"hang", true}}});
  auto handle = start();
  ASSERT_TRUE(spin_until([&] { return saw("working"); }, 10s));
  run_until_complete(service->cancel());
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 10s));
  EXPECT_EQ(handle.result().entries.size(), 2u);
}

TEST_F(LocalPreferredServiceTest, CancelWhileIdleOnlyMarksAndTheNextRunClearsTheMark) {
  run_until_complete(service->cancel());
  // If the earlier cancel still counted, this run would end as cancelled and not with its exit
  // code.
  script({{{"exit", 2}}});
  EXPECT_EQ(failure_of(start()), "cfst exited with code 2");
}

TEST_F(LocalPreferredServiceTest, ARunEndedFromOutsideLeavesNoTool) {
  // Cancelled by its caller, or failed in its progress callback: the tool is ended either way.
  script({{{"print", "scanning\n"}}, {{"hang", true}}});
  auto handle = start();
  ASSERT_TRUE(spin_until([&] { return saw("scanning"); }, 10s));
  // This cancels the task that runs the search, without going through the service's cancel().
  handle.cancel();
  ASSERT_TRUE(spin_until([&] { return handle.done(); }, 10s));
  EXPECT_TRUE(handle.cancelled());
  EXPECT_TRUE(asked_to_end());
  EXPECT_TRUE(tool_ended());

  fs::remove(paths.runtime_core_dir / "terminated.txt");
  // The callback throws on the first line. The caller gets that same error, but only after the
  // tool has been ended.
  auto failing = async::spawn(service->run([](const std::string&) { throw std::runtime_error("display gone"); }));
  ASSERT_TRUE(spin_until([&] { return failing.done(); }, 10s));
  EXPECT_EQ(failure_of(failing), "display gone");
  EXPECT_TRUE(asked_to_end());
  EXPECT_TRUE(tool_ended());
}

TEST_F(LocalPreferredServiceTest, ClosingTheProgramUnderARunningSearchEndsTheTool) {
  script({{{"print", "scanning\n"}}, {{"hang", true}}});
  {
    async::TaskLoop program_loop;
    auto handle = start();
    ASSERT_TRUE(spin_until([&] { return saw("scanning"); }, 10s));
    // Closing the loop has to end the tool as part of its own work, since nothing spins the event
    // loop again before the check below.
    program_loop.close();
  }
  EXPECT_TRUE(tool_ended());
}

TEST_F(LocalPreferredServiceTest, DeletesTheOldResultAndNeedsTheTool) {
  fs::create_directories(paths.runtime_core_dir);
  // Were this file kept, the run would count as a success despite exit code 5, with entries from
  // an earlier search.
  std::ofstream(paths.cfst_result_file) << kResult;
  script({{{"exit", 5}}});
  EXPECT_EQ(failure_of(start()), "cfst exited with code 5");
  EXPECT_FALSE(fs::exists(paths.cfst_result_file));

  fs::remove(paths.source_core_dir / "cfst");
  // The first run may have left a tool at this path as well. Removing a file that does not exist
  // is no error, so both places are clear either way.
  fs::remove(resources->cfst_path());
  EXPECT_EQ(failure_of(start()), "cfst not found");
}

}  // namespace
