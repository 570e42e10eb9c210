/*
 * Checks how running v2rayN and sing-box processes are found and ended, with a fake in place of
 * the real query and kill commands. A test gives the fake a JSON answer; the code under test
 * parses it into entries, turns matching entries into records with a display text, and kills them
 * by process id. Failures take two paths: a query or kill that goes wrong is logged as a warning,
 * while an answer that is valid JSON of the wrong shape throws ConversionError. The fake records
 * queries and kills, so order and omissions can be checked.
 */
#include "quorvane/services/process_conflicts.h"
#include "quorvane/util/py_convert.h"
#include "support/fake_named_processes.h"
#include "support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

using namespace quorvane;
using quorvane::testing::FakeNamedProcesses;
using quorvane::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

const std::string kLogger = "quorvane.services.process_conflicts";
// Handed to collecting and terminating, yet a sing-box running from this very path is still
// listed, as PID 6000 shows below.
const std::filesystem::path kOwnCore = "C:\\Users\\me\\AppData\\Local\\Quorvane\\core\\sing-box.exe";

// Bundles the fake with the object under test. The fake must be declared first, because conflicts
// is initialised from it; tests keep changing the fake through the shared pointer after
// construction.
struct Conflicts {
  std::shared_ptr<FakeNamedProcesses> processes = std::make_shared<FakeNamedProcesses>();
  ProcessConflicts conflicts{processes};

  explicit Conflicts(std::string query_output = "") { processes->query_answer.standard_output = std::move(query_output); }
  std::vector<std::string> displays() const {
    std::vector<std::string> out;
    for (const auto& record : conflicts._collect_conflicts(kOwnCore)) out.push_back(record.display);
    return out;
  }
};

}  // namespace

TEST(ProcessQuery, AsksForBothProgramsInOneQuery) {
  Conflicts fake;
  fake.conflicts._query_processes();
  // The outer matcher has a single element, so two separate queries, one for each name, would
  // fail.
  EXPECT_THAT(fake.processes->queries, ElementsAre(ElementsAre("v2rayN", "sing-box")));
}

TEST(ProcessQuery, ReadsTheShapesTheQueryWrites) {
  struct Case {
    std::string output;
    std::size_t entries;
  };
  // Blank output means no processes, and a byte order mark ahead of the JSON is tolerated. An
  // entry without keys still counts here; it drops out only later, when names are matched.
  const std::vector<Case> cases{
      {"", 0},
      {" \r\n\t ", 0},
      {"[]", 0},
      {R"({"ProcessName":"sing-box","Id":10,"Path":null})", 1},  // one process: a bare object
      {R"([{"ProcessName":"sing-box","Id":10,"Path":null},{"ProcessName":"v2rayN","Id":11,"Path":"C:\\v\\v2rayN.exe"}])", 2},
      {"\xEF\xBB\xBF" R"({"ProcessName":"sing-box","Id":10})", 1},
      {R"("")", 1},                                   // an empty text: an entry without keys
      {R"([[]])", 1},                                 // an empty array: the same
      {R"([[["ProcessName","v2rayN"],["Id",7]]])", 1},  // key/value pairs
  };
  LogCapture log;
  for (const auto& [output, entries] : cases) {
    Conflicts fake(output);
    EXPECT_EQ(fake.conflicts._query_processes().size(), entries) << output;
  }
  EXPECT_THAT(log.lines(), IsEmpty());

  Conflicts pairs(R"([[["ProcessName","v2rayN"],["Id",7]]])");
  EXPECT_THAT(pairs.displays(), ElementsAre("v2rayN (PID 7)"));
}

TEST(ProcessQuery, AQueryThatCannotRunOrAnswersNoJsonFindsNothingWithAWarning) {
  LogCapture log;
  Conflicts failing;
  failing.processes->query_failure = "Command powershell timed out after 5000 ms";
  EXPECT_THAT(failing.conflicts._query_processes(), IsEmpty());

  Conflicts garbled("Get-Process : access denied");
  EXPECT_THAT(garbled.conflicts._query_processes(), IsEmpty());

  // A query that ran but failed, answering nothing: its reason is named, not taken for "none".
  Conflicts refused;
  // Exit code 1 with nothing on standard output would otherwise look like the blank answer that
  // means no processes. The reason comes from standard error with its surrounding blanks trimmed.
  refused.processes->query_answer = {1, "", "  Get-Process : Access is denied.\r\n"};
  EXPECT_THAT(refused.conflicts._query_processes(), IsEmpty());

  auto warnings = log.messages(kLogger, "WARNING");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Failed to inspect process conflicts: Command powershell timed out after 5000 ms");
  // Only the start is compared, since the rest of the text is the JSON library's own wording.
  EXPECT_THAT(warnings[1], StartsWith("Failed to parse process conflict payload: [json.exception.parse_error"));
  EXPECT_EQ(warnings[2], "Failed to inspect process conflicts: Get-Process : Access is denied.");
}

TEST(ProcessQuery, AnswerElementsThatAreNoProcessEntryAreErrors) {
  // Text that is not JSON only warns, but these parse and then cannot be read as entries. A good
  // entry does not excuse the 7 beside it, and the three numbers in the last case are not
  // key/value pairs.
  for (const char* output : {"5", "null", "true", R"("sing-box")", R"([{"ProcessName":"v2rayN","Id":1}, 7])",
                             R"([[1, 2, 3]])"}) {
    Conflicts fake(output);
    EXPECT_THROW(fake.conflicts._query_processes(), util::ConversionError) << output;
  }
}

TEST(CollectConflicts, ProcessIdsAreReadTolerantly) {
  struct Case {
    std::string id;
    std::string display;
  };
  // Numbers are cut toward zero, so 42.9 gives 42 and -3.5 gives -3. Text may carry blanks and a
  // sign; false, null and empty text all give 0.
  const std::vector<Case> cases{
      {"42", "v2rayN (PID 42)"},      {"42.9", "v2rayN (PID 42)"},   {"-3.5", "v2rayN (PID -3)"},
      {R"(" 17 ")", "v2rayN (PID 17)"}, {R"("+8")", "v2rayN (PID 8)"}, {R"("-8")", "v2rayN (PID -8)"},
      {"true", "v2rayN (PID 1)"},     {"false", "v2rayN (PID 0)"},   {"null", "v2rayN (PID 0)"},
      {R"("")", "v2rayN (PID 0)"},    {"0", "v2rayN (PID 0)"},
  };
  for (const auto& [id, display] : cases) {
    Conflicts fake(R"({"ProcessName":"v2rayN","Id":)" + id + "}");
    EXPECT_THAT(fake.displays(), ElementsAre(display)) << id;
  }
  Conflicts missing(R"({"ProcessName":"v2rayN"})");
  EXPECT_THAT(missing.displays(), ElementsAre("v2rayN (PID 0)"));

  // A fraction is cut only when it is a JSON number; as text, "1.5" is refused. A single blank is
  // refused too, although empty text gives 0. The last two numbers do not fit a signed 64-bit
  // integer.
  for (const char* id : {R"("abc")", R"("1.5")", R"(" ")", "[1]", R"({"pid":1})", "1e30", "18446744073709551615"}) {
    Conflicts fake(R"({"ProcessName":"v2rayN","Id":)" + std::string(id) + "}");
    EXPECT_THROW(fake.conflicts._collect_conflicts(kOwnCore), util::ConversionError) << id;
  }
}

TEST(CollectConflicts, MatchesTheTwoProgramsWhateverTheCaseAndSpellsTheirDisplay) {
  Conflicts fake(R"([
    {"ProcessName":"sing-box","Id":1200,"Path":"D:\\Tools\\SING-BOX.exe"},
    {"ProcessName":"V2RAYN","Id":3400,"Path":"C:\\v2rayN\\v2rayN.exe"},
    {"ProcessName":"sing-box","Id":5600,"Path":null},
    {"ProcessName":"sing-box-helper","Id":5700,"Path":"C:\\x.exe"},
    {"ProcessName":"v2rayN-core","Id":5800},
    {"ProcessName":"SING-BOX","Id":5900,"Path":""},
    {"ProcessName":"sing-box","Id":6000,"Path":"C:\\Users\\me\\AppData\\Local\\Quorvane\\core\\sing-box.exe"},
    {"ProcessName":"v2rayn","Id":6100},
    {"Id":6200}
  ])");
  auto records = fake.conflicts._collect_conflicts(kOwnCore);
  std::vector<std::string> displays;
  for (const auto& record : records) displays.push_back(record.display);
  // Both v2rayN entries come first although PID 1200 leads the answer; within each program the
  // query order stays. The display uses one fixed spelling of the name and adds a path only for
  // sing-box, and only when it is not empty. Names must match as a whole, so sing-box-helper and
  // v2rayN-core are left out.
  EXPECT_THAT(displays, ElementsAre("v2rayN (PID 3400)", "v2rayN (PID 6100)", "sing-box (PID 1200) from D:\\Tools\\SING-BOX.exe",
                                    "sing-box (PID 5600)", "sing-box (PID 5900)",
                                    "sing-box (PID 6000) from C:\\Users\\me\\AppData\\Local\\Quorvane\\core\\sing-box.exe"));
  // The record keeps the name as the query spelled it, and keeps the path even where the display
  // omits it.
  EXPECT_EQ(records[0].name, "V2RAYN");
  EXPECT_EQ(records[0].path, "C:\\v2rayN\\v2rayN.exe");
  EXPECT_EQ(records[4].name, "SING-BOX");
}

TEST(TerminateTunConflicts, EndsV2rayNFirstThenEachSingBoxInQueryOrder) {
  LogCapture log;
  Conflicts fake(R"([{"ProcessName":"sing-box","Id":1200,"Path":null},{"ProcessName":"v2rayN","Id":3400,"Path":null},
                     {"ProcessName":"sing-box","Id":5600,"Path":"C:\\sb\\sing-box.exe"}])");
  auto [terminated, failed] = fake.conflicts.terminate_tun_conflicts(kOwnCore);
  EXPECT_THAT(fake.processes->kills, ElementsAre(3400, 1200, 5600));
  EXPECT_THAT(terminated, ElementsAre("v2rayN (PID 3400)", "sing-box (PID 1200)", "sing-box (PID 5600) from C:\\sb\\sing-box.exe"));
  EXPECT_THAT(failed, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(TerminateTunConflicts, NothingToEndGivesTwoEmptyListsQuietly) {
  LogCapture log;
  Conflicts fake("");
  auto [terminated, failed] = fake.conflicts.terminate_tun_conflicts(kOwnCore);
  EXPECT_THAT(terminated, IsEmpty());
  EXPECT_THAT(failed, IsEmpty());
  EXPECT_THAT(fake.processes->kills, IsEmpty());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(TerminateTunConflicts, RefusedKillsAndUnusableIdsAreListedAsFailed) {
  LogCapture log;
  Conflicts fake(R"([{"ProcessName":"sing-box","Id":10},{"ProcessName":"sing-box","Id":11},
                     {"ProcessName":"sing-box","Id":12},{"ProcessName":"sing-box","Id":13},
                     {"ProcessName":"sing-box"},{"ProcessName":"sing-box","Id":-4}])");
  // PID 10 has no answer set and takes the fake's default, which counts as success. For PID 11 the
  // warning takes standard error, trimmed; for PID 12 that is empty, so standard output is used
  // instead.
  fake.processes->kill_answers[11] = {128, "", "  ERROR: The process \"11\" not found.\r\n"};
  fake.processes->kill_answers[12] = {1, "INFO: could not end it\n", ""};
  fake.processes->kill_answers[13] = {1, "ignored because stderr has text", " \n"};  // chosen, then trimmed empty
  auto [terminated, failed] = fake.conflicts.terminate_tun_conflicts(kOwnCore);

  EXPECT_THAT(fake.processes->kills, ElementsAre(10, 11, 12, 13));  // no command for PIDs 0 and -4
  EXPECT_THAT(terminated, ElementsAre("sing-box (PID 10)"));
  EXPECT_THAT(failed, ElementsAre("sing-box (PID 11)", "sing-box (PID 12)", "sing-box (PID 13)", "sing-box (PID 0)",
                                  "sing-box (PID -4)"));
  // Three warnings for five failures: PIDs 0 and -4 go into the failed list without a log line, as
  // no command was run for them.
  EXPECT_THAT(log.messages(kLogger, "WARNING"),
              ElementsAre("Failed to terminate conflict sing-box (PID 11): ERROR: The process \"11\" not found.",
                          "Failed to terminate conflict sing-box (PID 12): INFO: could not end it",
                          "Failed to terminate conflict sing-box (PID 13): "));
}

// A kill that cannot run or outlives its limit leaves its process running: it is listed with
// the others that could not be ended, and the rest are still handled.
TEST(TerminateTunConflicts, AKillThatCannotRunLeavesItsProcessInTheFailedList) {
  LogCapture log;
  Conflicts fake(R"([{"ProcessName":"v2rayN","Id":1},{"ProcessName":"sing-box","Id":2},{"ProcessName":"sing-box","Id":3}])");
  fake.processes->kill_failures[2] = "Command taskkill timed out after 10000 ms";
  auto [terminated, failed] = fake.conflicts.terminate_tun_conflicts(kOwnCore);
  // PID 2 was attempted and PID 3 still follows, so one failing kill does not end the loop.
  EXPECT_THAT(fake.processes->kills, ElementsAre(1, 2, 3));
  EXPECT_THAT(terminated, ElementsAre("v2rayN (PID 1)", "sing-box (PID 3)"));
  EXPECT_THAT(failed, ElementsAre("sing-box (PID 2)"));
  EXPECT_THAT(log.messages(kLogger, "WARNING"),
              ElementsAre("Failed to terminate conflict sing-box (PID 2): Command taskkill timed out after 10000 ms"));
}

TEST(TerminateTunConflicts, AnUnreadableEntryEndsNothing) {
  // The bad id belongs to a program that is no conflict and stands behind a valid v2rayN entry.
  // Still nothing is killed, so the ids of the whole answer must be converted before the first
  // kill.
  Conflicts fake(R"([{"ProcessName":"v2rayN","Id":1},{"ProcessName":"other","Id":"pid"}])");
  EXPECT_THROW(fake.conflicts.terminate_tun_conflicts(kOwnCore), util::ConversionError);
  EXPECT_THAT(fake.processes->kills, IsEmpty());
}
