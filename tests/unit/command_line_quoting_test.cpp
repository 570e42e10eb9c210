/*
 * Checks that windows_command_line joins an argument list into one string, quoting an argument
 * only when it is empty or holds a space or a tab.
 */
#include "quorvane/platform/command_line_quoting.h"

#include <gtest/gtest.h>

using quorvane::platform::windows_command_line;

namespace {

// The expected lines are what the C runtime's rules (and Python's subprocess.list2cmdline)
// give for the same arguments.
TEST(WindowsCommandLine, QuotesOnlyWhatTheRuntimeWouldSplit) {
  EXPECT_EQ(windows_command_line({R"(C:\Program Files\Quorvane\core\sing-box.exe)", "run", "-c",
                                  R"(\\.\pipe\quorvane-config-42-1700000000000)", "-D", R"(C:\Users\Zoë Ö\AppData\Local\Quorvane\core)"}),
            R"("C:\Program Files\Quorvane\core\sing-box.exe" run -c \\.\pipe\quorvane-config-42-1700000000000 -D )"
            R"("C:\Users\Zoë Ö\AppData\Local\Quorvane\core")");
  struct Case {
    std::string argument;
    std::string quoted;
  };
  // Backslashes double only before a quote. In a\"b the one backslash becomes two and the quote
  // gains its own, three in all; the last one in "a b\" doubles because the closing quote follows
  // it.
  for (const Case& c : {Case{"", R"("")"}, Case{R"(a"b)", R"(a\"b)"}, Case{R"(a\"b)", R"(a\\\"b)"},
                        Case{R"(a b\)", R"("a b\\")"}, Case{"tab\there", "\"tab\there\""}, Case{R"(back\slash\\)", R"(back\slash\\)"},
                        Case{R"(say "hi" \\)", R"("say \"hi\" \\\\")"}}) {
    EXPECT_EQ(windows_command_line({c.argument}), c.quoted) << c.argument;
  }
}

}  // namespace
