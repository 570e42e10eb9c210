/*
 * Pins down the PowerShell text that the uninstaller builds and the way it clears a runtime
 * folder. The script tests compare plain strings and run no PowerShell. The others drive
 * _prepare_uninstall and _cleanup_runtime with a fake support object that logs stop, probe and
 * remove calls, while a recorder collects the requested pauses, so retry loops finish without
 * waiting. Preparing stops the processes and then probes; cleaning up does the same first and then
 * deletes. Real folders and links under a temporary directory show what is gone afterwards and
 * what must survive.
 */
#include "quorvane/uninstall.h"

#include "quorvane/platform/powershell.h"
#include "support/fake_uninstall_support.h"
#include "support/folder_link.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace quorvane;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

// The process script, line by line: an empty first line, the two values, then the pipeline.
constexpr std::string_view kStopScript = R"(
$currentPid = 4242
$roots = @('C:\Users\O''Brien\AppData\Local\Quorvane','C:\Program Files\Quorvane')
Get-CimInstance Win32_Process -Filter "Name='Quorvane.exe' OR Name='sing-box.exe' OR Name='cfst.exe'" | ForEach-Object {
    $path = $_.ExecutablePath
    if ($path) {
        foreach ($root in $roots) {
            if ($path.StartsWith($root, [System.StringComparison]::OrdinalIgnoreCase)) {
                if ($_.ProcessId -ne $currentPid) {
                    Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue
                }
                break
            }
        }
    }
}
)";

// The script is compared as a whole, so a changed space or line break fails here. The root with an
// apostrophe must arrive with it doubled, and the process id must be the one the loop spares.
TEST(PowerShellScripts, ProcessScriptsByteForByte) {
  const std::vector<std::string> roots{R"(C:\Users\O'Brien\AppData\Local\Quorvane)", R"(C:\Program Files\Quorvane)"};
  const std::string stop = platform::_script(platform::STOP_ACTION, 4242, roots);
  EXPECT_EQ(stop, kStopScript);
  // Sixteen counts the line break that opens the raw string as well as the one after the last
  // brace.
  EXPECT_EQ(std::count(stop.begin(), stop.end(), '\n'), 16);

  std::string probe(kStopScript);
  // The probe script must differ from the stop script in the action alone. Cutting
  // STOP_ACTION.size() characters at the first "Stop-Process" removes the whole action, whose text
  // the comparison above has already tied to kStopScript.
  probe.replace(probe.find("Stop-Process"), platform::STOP_ACTION.size(), "Write-Output $_.ProcessId");
  EXPECT_EQ(platform::_script(platform::PROBE_ACTION, 4242, roots), probe);
}

TEST(PowerShellScripts, EveryQuoteThatEndsAStringIsDoubled) {
  // ' and the typographic quotes U+2018..U+201B all end a single-quoted PowerShell string.
  EXPECT_EQ(platform::powershell_literal("O'Brien"), "O''Brien");
  EXPECT_EQ(platform::powershell_literal("O\u2019Brien"), "O\u2019\u2019Brien");
  // Each quote is doubled with itself, not with a plain apostrophe, so the folder name keeps its
  // own characters once PowerShell has read the string.
  EXPECT_EQ(platform::powershell_literal("\u2018\u201A\u201B'"), "\u2018\u2018\u201A\u201A\u201B\u201B''");
  EXPECT_EQ(platform::powershell_literal("\u201C\u201D x \u2017"), "\u201C\u201D x \u2017");  // double quotes stay
  // These two bytes begin the UTF-8 form of U+2018 but lack the third. They must come out
  // unchanged, without a read past the end of the text.
  EXPECT_EQ(platform::powershell_literal("\xE2\x80"), "\xE2\x80");

  // A folder name crafted to close the string and run a command stays inside the string.
  const std::string crafted = "C:\\Users\\x\u2019;Remove-Item C:\\ -Recurse;\u2019";
  // Both typographic quotes in the name come out doubled, so the semicolons and the inner
  // Remove-Item remain part of one literal path.
  EXPECT_EQ(platform::removal_script(crafted),
            "Remove-Item -LiteralPath 'C:\\Users\\x\u2019\u2019;Remove-Item C:\\ -Recurse;\u2019\u2019' "
            "-Recurse -Force -ErrorAction SilentlyContinue");
  // The roots list of the process script needs the same quoting as the removal script. Searching
  // for the start of the list is enough, since the full layout is compared elsewhere.
  EXPECT_NE(platform::_script(platform::STOP_ACTION, 1, {crafted, "D:\\"}).find("@('C:\\Users\\x\u2019\u2019;"),
            std::string::npos);
}

TEST(PowerShellScripts, OnlyDigitLinesCountAsSurvivors) {
  EXPECT_EQ(platform::count_process_id_lines(""), 0u);
  EXPECT_EQ(platform::count_process_id_lines("\r\n  \r\n"), 0u);
  // Two lines count: 1234, despite its carriage return, and 88, despite the blanks around it. A
  // sign, a letter or a warning text disqualifies the line even when it contains digits.
  EXPECT_EQ(platform::count_process_id_lines("1234\r\n 88 \nWARNING: 12\n-5\n12a\n+7\n"), 2u);
}

// Gives each test its own temporary directory, fake and pause list. GoogleTest builds a new
// fixture object per test, so nothing recorded in one test reaches the next.
class UninstallTest : public ::testing::Test {
 protected:
  fs::path root() const { return fs::path(dir.path().toStdString()); }
  // Neither folder is created here; a test that needs one makes it. 4242 is the process id that
  // must be spared.
  uninstall::Targets targets() const { return {root() / "runtime", root() / "install", 4242}; }
  uninstall::Pause recorder() {
    // The callback captures this and writes into pauses, so it must not outlive the fixture.
    return [this](milliseconds duration) { pauses.push_back(duration); };
  }

  QTemporaryDir dir;
  quorvane::testing::FakeUninstallSupport support;
  std::vector<milliseconds> pauses;
};

TEST_F(UninstallTest, PrepareStopsOnceAndProbesUntilNoneRemain) {
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_prepare_uninstall(support, targets(), recorder(), errors), 0);
  // With no survivors the first probe settles it: one stop, one probe and no pause.
  EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));
  EXPECT_TRUE(pauses.empty());
  EXPECT_EQ(support.seen_roots, (std::vector<fs::path>{root() / "runtime", root() / "install"}));
  EXPECT_EQ(support.seen_except, 4242);

  support.calls.clear();
  // Three survivors take four probes: a 250 ms pause follows each of the first three, and the
  // fourth finds nothing. The stop is not repeated between probes.
  support.survivors = 3;
  uninstall::_prepare_uninstall(support, targets(), recorder(), errors);
  EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe", "probe", "probe", "probe"}));
  // The list was not cleared between the two runs, but the first run is known to have left it
  // empty, so all three entries belong to the second.
  EXPECT_EQ(pauses, std::vector<milliseconds>(3, milliseconds(250)));
  EXPECT_EQ(errors.str(), "");
}

TEST_F(UninstallTest, AProbeThatCannotTellIsNoAnswerOfNone) {
  // One survivor, then the query breaks: the probing ends and says why instead of reporting
  // that nothing remains; cleaning up still deletes what it can.
  support.survivors = 1;
  // The first probe still answers and the second fails, which is why exactly two probes are
  // expected below.
  support.probe_failures_after = 1;
  fs::create_directories(root() / "runtime" / "logs");
  std::ostringstream errors;
  // The result is 0 although the query failed; the problem shows only in the error text.
  EXPECT_EQ(uninstall::_cleanup_runtime(support, targets(), recorder(), errors), 0);
  EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe", "probe"}));
  EXPECT_EQ(errors.str(), "Cannot tell whether the program's processes have ended: the query failed\n");
  EXPECT_FALSE(fs::exists(root() / "runtime"));
}

TEST_F(UninstallTest, PrepareGivesUpAfterTwentyProbes) {
  // A count of -1 makes the fake report survivors without end, so only the limit on probes can
  // finish the loop.
  support.survivors = -1;
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_prepare_uninstall(support, targets(), recorder(), errors), 0);
  EXPECT_EQ(std::count(support.calls.begin(), support.calls.end(), "stop"), 1);
  EXPECT_EQ(std::count(support.calls.begin(), support.calls.end(), "probe"), 20);
  // Twenty pauses, not nineteen: the last probe is followed by one too. Giving up still returns 0.
  EXPECT_EQ(pauses.size(), 20u);
}

TEST_F(UninstallTest, CleanupDeletesTheRuntimeFolderAndOnlyTheLinksInIt) {
  // On Windows the link is a junction, which any user may make: the elevated clean-up must
  // remove the junction and leave the folder it names alone. (Under Wine, which cannot remove
  // a link, it stays, and so does the folder that holds it.)
  fs::create_directories(root() / "runtime" / "core" / "sub");
  std::ofstream(root() / "runtime" / "state.json") << "{}";
  fs::create_directories(root() / "install" / "nested");
  std::ofstream(root() / "install" / "keep") << "x";
  std::ofstream(root() / "install" / "nested" / "keep") << "x";
  // The link sits one level down, in core, so the check for links has to hold during the descent
  // and not just at the top folder.
  const auto link = quorvane::testing::make_folder_link(root() / "runtime" / "core" / "link", root() / "install");
  // Without a link the checks below would pass and prove nothing, so the test stops here.
  ASSERT_NE(link, quorvane::testing::FolderLink::None);
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_cleanup_runtime(support, targets(), recorder(), errors), 0);
  EXPECT_TRUE(fs::exists(root() / "install" / "keep"));
  EXPECT_TRUE(fs::exists(root() / "install" / "nested" / "keep"));
  if (link == quorvane::testing::FolderLink::Removable) {
    EXPECT_FALSE(fs::exists(root() / "runtime"));
    // No remove entry appears: the ordinary delete was enough, and the forceful one is a fallback.
    EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(errors.str(), "");
  } else {
    // A link that stays does not stop the work: its removable neighbours still go.
    EXPECT_FALSE(fs::exists(root() / "runtime" / "state.json"));
    EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));  // never the forceful delete
    EXPECT_NE(errors.str().find("cannot be removed; the rest is deleted without following it"), std::string::npos);
  }
}

// Here the runtime root itself is the link. Following it would empty the folder it points to, so
// the file two levels below must survive.
TEST_F(UninstallTest, ARuntimeFolderThatIsALinkLosesTheLinkOnly) {
  fs::create_directories(root() / "elsewhere" / "sub");
  std::ofstream(root() / "elsewhere" / "sub" / "keep") << "x";
  const auto link = quorvane::testing::make_folder_link(root() / "runtime", root() / "elsewhere");
  ASSERT_NE(link, quorvane::testing::FolderLink::None);
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_cleanup_runtime(support, targets(), recorder(), errors), 0);
  EXPECT_TRUE(fs::exists(root() / "elsewhere" / "sub" / "keep"));
  EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));
  if (link == quorvane::testing::FolderLink::Removable) {
    // symlink_status looks at the entry itself. A plain exists would follow the link and answer
    // for the folder it names.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "runtime")));
  }
}

// A missing folder is no error: the processes are still stopped and probed, but no remove call and
// no retry pause follows.
TEST_F(UninstallTest, CleanupOfAMissingFolderOnlyPrepares) {
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_cleanup_runtime(support, targets(), recorder(), errors), 0);
  EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));
}

#ifndef _WIN32  // procfs
TEST_F(UninstallTest, CleanupMakesTwentyAttemptsOnAFolderThatStays) {
  // procfs refuses every unlink and rmdir, even to root: a folder no delete can remove.
  uninstall::Targets undeletable = targets();
  undeletable.runtime_root = "/proc/self/fdinfo";
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_cleanup_runtime(support, undeletable, recorder(), errors), 0);
  EXPECT_EQ(std::count(support.calls.begin(), support.calls.end(), "remove /proc/self/fdinfo"), 20);
  // Each of the twenty attempts is followed by 500 ms, ten seconds in all. Preparing adds no
  // pause, because the fake has no survivors by default.
  EXPECT_EQ(pauses, std::vector<milliseconds>(20, milliseconds(500)));
  // Confirms that the folder really withstood the deletes; otherwise the twenty attempts would
  // show nothing about giving up.
  EXPECT_TRUE(fs::exists("/proc/self/fdinfo/0"));
}
#endif

#ifndef _WIN32  // procfs
TEST_F(UninstallTest, TheForcefulDeleteNeverGetsAFolderThatStillHoldsALink) {
  // procfs refuses to unlink the links in fd/: the forceful means, which might walk into a
  // link, is never run on such a folder, and the one note says why.
  uninstall::Targets with_links = targets();
  with_links.runtime_root = "/proc/self/fd";
  std::ostringstream errors;
  EXPECT_EQ(uninstall::_cleanup_runtime(support, with_links, recorder(), errors), 0);
  EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));
  // The retries and their pauses still run in full; only the forceful call is left out. The exact
  // match on the error text below also shows that the note is written once, not once per attempt.
  EXPECT_EQ(pauses, std::vector<milliseconds>(20, milliseconds(500)));
  EXPECT_EQ(errors.str(), "A link in the runtime folder /proc/self/fd cannot be removed; the rest is deleted "
                          "without following it\n");
}
#endif

#ifndef _WIN32  // HOME and symbolic links
TEST_F(UninstallTest, CleanupRefusesARootOrTheHomeFolder) {
  EXPECT_EQ(uninstall::refusal_reason("/"), "it is a file-system root");
  // The parent of the root is the root, so both this path and "/tmp/../" must be resolved before
  // they are judged.
  EXPECT_EQ(uninstall::refusal_reason("/.."), "it is a file-system root");
  EXPECT_EQ(uninstall::refusal_reason("/tmp/../"), "it is a file-system root");
  EXPECT_FALSE(uninstall::refusal_reason(root() / "runtime").has_value());

  const fs::path home = root() / "home";
  fs::create_directories(home / "Quorvane");
  std::ofstream(home / "notes.txt") << "mine";
  fs::create_directory_symlink(home, root() / "home-link");
  const QByteArray saved_home = qgetenv("HOME");
  qputenv("HOME", QByteArray::fromStdString(home.string()));
  // Four spellings of one folder: direct, with a dot, through a child and back, and through a
  // symbolic link. Comparing the text of the paths would catch only the first.
  for (const fs::path& named : {home, home / ".", home / "Quorvane" / "..", root() / "home-link"}) {
    SCOPED_TRACE(named.string());
    EXPECT_EQ(uninstall::refusal_reason(named), "it is the user's home folder");
    support.calls.clear();
    std::ostringstream errors;
    uninstall::Targets at_home = targets();
    at_home.runtime_root = named;
    EXPECT_EQ(uninstall::_cleanup_runtime(support, at_home, recorder(), errors), 0);
    // The message shows the path as it was given, not in its resolved form.
    EXPECT_EQ(errors.str(), "Not deleting the runtime folder " + named.string() + ": it is the user's home folder\n");
    EXPECT_EQ(support.calls, (std::vector<std::string>{"stop", "probe"}));  // the processes are still ended
    EXPECT_TRUE(fs::exists(home / "notes.txt"));
  }
  // A folder below the home folder is allowed; the refusal covers the home folder itself, not its
  // contents.
  EXPECT_FALSE(uninstall::refusal_reason(home / "Quorvane").has_value());
  // The environment belongs to the whole process, so later tests would see the changed HOME. A
  // failed EXPECT does not leave the function, so this line is still reached.
  qputenv("HOME", saved_home);
}
#endif

}  // namespace
