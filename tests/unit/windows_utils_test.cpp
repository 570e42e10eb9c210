#include "quorvane/platform/internet_settings.h"
#include "quorvane/platform/system.h"
#include "quorvane/platform/windows_shell.h"
#include "quorvane/services/windows_utils.h"
#include "support/fake_elevation.h"
#include "support/fake_link_opener.h"
#include "support/fake_registry.h"
#include "support/fake_system_proxy.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>

using namespace quorvane;
using quorvane::testing::FakeElevation;
using quorvane::testing::FakeLinkOpener;
using quorvane::testing::FakeRegistry;
using quorvane::testing::FakeSystemProxy;
using quorvane::testing::LogCapture;
using quorvane::testing::LoopbackListener;
using quorvane::testing::closed_loopback_port;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string kLogger = "quorvane.services.windows_utils";

struct Utils {
  std::shared_ptr<FakeElevation> elevation = std::make_shared<FakeElevation>();
  std::shared_ptr<FakeLinkOpener> links = std::make_shared<FakeLinkOpener>();
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
  WindowsUtils utils{elevation, links, proxy};
};

// How the C runtime and CommandLineToArgvW split a parameter text into arguments: blanks
// separate outside quotes; 2n backslashes before a quote are n backslashes and the quote
// toggles quoting, 2n+1 are n backslashes and a literal quote; other backslashes are literal.
std::vector<std::string> windows_arguments(const std::string& text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size()) return out;
    std::string argument;
    bool quoted = false;
    while (i < text.size()) {
      char c = text[i];
      if (c == '\\') {
        std::size_t run = 0;
        while (i < text.size() && text[i] == '\\') ++run, ++i;
        if (i < text.size() && text[i] == '"') {
          argument.append(run / 2, '\\');
          if (run % 2 == 1) argument += text[i++];
        } else {
          argument.append(run, '\\');
        }
      } else if (c == '"') {
        quoted = !quoted;
        ++i;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        argument += c;
        ++i;
      }
    }
    out.push_back(argument);
  }
}

}  // namespace

TEST(IsAdmin, AnswersTheSystemAndFalseWhenItCannotSay) {
  LogCapture log;
  Utils fake;
  fake.elevation->admin = true;
  EXPECT_TRUE(fake.utils.is_admin());
  fake.elevation->admin = false;
  EXPECT_FALSE(fake.utils.is_admin());
  fake.elevation->admin = true;
  fake.elevation->admin_check_fails = true;
  EXPECT_FALSE(fake.utils.is_admin());
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(RelaunchAsAdmin, StartsTheRunningExecutableWithTheExtraArgumentsOnly) {
  Utils fake;
  EXPECT_TRUE(fake.utils.relaunch_as_admin());
  EXPECT_TRUE(fake.utils.relaunch_as_admin({}));
  const std::vector<std::string> extra{"--resume-connect"};
  EXPECT_TRUE(fake.utils.relaunch_as_admin(extra));

  ASSERT_EQ(fake.elevation->starts.size(), 3u);
  for (const auto& start : fake.elevation->starts) EXPECT_EQ(start.program, platform::executable_path());
  EXPECT_THAT(fake.elevation->starts[0].arguments, IsEmpty());
  EXPECT_THAT(fake.elevation->starts[1].arguments, IsEmpty());
  EXPECT_THAT(fake.elevation->starts[2].arguments, ElementsAre("--resume-connect"));
}

TEST(RelaunchAsAdmin, AnswersWhetherTheStartBeganAndPassesAnUnreachableFacilityOn) {
  LogCapture log;
  Utils fake;
  fake.elevation->start_answer = false;  // declined at the prompt
  EXPECT_FALSE(fake.utils.relaunch_as_admin({"--resume-connect"}));
  fake.elevation->start_answer = true;
  EXPECT_TRUE(fake.utils.relaunch_as_admin({"--resume-connect"}));
  fake.elevation->start_unreachable = true;
  EXPECT_THROW(fake.utils.relaunch_as_admin(), std::runtime_error);
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(ShellAnswer, AboveThirtyTwoIsAStart) {
  struct Case {
    std::intptr_t answer;
    bool started;
  };
  for (auto [answer, started] : {Case{33, true}, Case{42, true}, Case{32, false}, Case{31, false}, Case{5, false},
                                 Case{2, false}, Case{0, false}, Case{-1, false}}) {
    EXPECT_EQ(platform::shell_start_succeeded(answer), started) << answer;
  }
}

TEST(ShellParameters, QuotesEachArgumentByTheWindowsRule) {
  struct Case {
    std::vector<std::string> arguments;
    std::string text;
  };
  const std::vector<Case> cases{
      {{}, ""},
      {{"--resume-connect"}, R"("--resume-connect")"},
      {{"two words", "x"}, R"("two words" "x")"},
      {{""}, R"("")"},
      {{R"(say "hi")"}, R"("say \"hi\"")"},
      {{R"(C:\dir\)"}, R"("C:\dir\\")"},
      {{R"(a\"b)"}, R"("a\\\"b")"},
      {{R"(back\slash)"}, R"("back\slash")"},
  };
  for (const auto& [arguments, text] : cases) EXPECT_EQ(platform::shell_parameters(arguments), text);
}

TEST(ShellParameters, TheStartedProgramReadsBackEveryArgumentUnchanged) {
  const std::vector<std::string> arguments{
      "--resume-connect", "two words", "", R"(C:\Program Files\Quorvane\)", R"(a"b)", R"(a\"b)", R"(\\server\share\)",
      R"(" --injected ")",  "tab\there", "\\",  R"(\")",                        "100%", "naïve 名前"};
  EXPECT_EQ(windows_arguments(platform::shell_parameters(arguments)), arguments);
}

// The child-process command line quotes only where the runtime would split; the lines are what
// Python's subprocess.list2cmdline gives for the same arguments.
TEST(WindowsCommandLine, QuotesOnlyWhatTheRuntimeWouldSplit) {
  const std::vector<std::string> arguments{R"(C:\Program Files\Quorvane\core\sing-box.exe)", "run", "-c",
                                           R"(\\.\pipe\quorvane-config-42-1700000000000)", "-D",
                                           R"(C:\Users\Zoë Ö\AppData\Local\Quorvane\core)"};
  EXPECT_EQ(platform::windows_command_line(arguments),
            R"("C:\Program Files\Quorvane\core\sing-box.exe" run -c \\.\pipe\quorvane-config-42-1700000000000 -D )"
            R"("C:\Users\Zoë Ö\AppData\Local\Quorvane\core")");
  struct Case {
    std::string argument;
    std::string line;
  };
  for (const Case& c : {Case{"", R"("")"}, Case{R"(a"b)", R"(a\"b)"}, Case{R"(a\"b)", R"(a\\\"b)"},
                        Case{R"(a b\)", R"("a b\\")"}, Case{"tab\there", "\"tab\there\""},
                        Case{R"(back\slash\\)", R"(back\slash\\)"}, Case{R"(say "hi" \\)", R"("say \"hi\" \\\\")"}}) {
    EXPECT_EQ(platform::windows_command_line({c.argument}), c.line) << c.argument;
  }
  const std::vector<std::string> tricky{"--x", "two words", "", R"(a"b)", R"(\\server\share\)", R"(" --injected ")", "tab\there"};
  EXPECT_EQ(windows_arguments(platform::windows_command_line(tricky)), tricky);
}

TEST(OpenUrl, OpensHttpAndHttpsAddressesInAnyLetterCase) {
  Utils fake;
  for (const char* url : {"https://127.0.0.1/ads/1?ref=app", "http://127.0.0.1:8080/", "HTTPS://LOCALHOST/X",
                          "Http://localhost", "https://127.0.0.1/a b?q=\"x\""}) {
    fake.utils.open_url(url);
  }
  // Handed on in encoded form: what is opened is exactly what was checked.
  EXPECT_THAT(fake.links->opened, ElementsAre("https://127.0.0.1/ads/1?ref=app", "http://127.0.0.1:8080/",
                                              "https://localhost/X", "http://localhost",
                                              "https://127.0.0.1/a%20b?q=%22x%22"));
}

TEST(OpenUrl, RefusesEverythingElseWithAnErrorAndOpensNothing) {
  Utils fake;
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "C:\\Windows\\System32\\calc.exe",
                          "/usr/bin/xterm", "ftp://127.0.0.1/x", "mailto:a@localhost", "http:no-host", "https://",
                          "", "127.0.0.1/page", "--help", "https://[::1"}) {
    EXPECT_THROW(fake.utils.open_url(url), std::invalid_argument) << url;
  }
  EXPECT_THAT(fake.links->opened, IsEmpty());
}

TEST(OpenUrl, AFailureOfTheDesktopReachesTheCaller) {
  LogCapture log;
  Utils fake;
  fake.links->failure = "the shell answered 31";
  EXPECT_THROW(fake.utils.open_url("https://127.0.0.1/"), std::runtime_error);
  EXPECT_THAT(log.lines(), IsEmpty());
}

const std::vector<platform::ProxyAddress> kOurs{{"127.0.0.1", 2080}};

TEST(ClearSystemProxy, TurnsOnlyOurOwnProxyOffAndAnnouncesWhatChanged) {
  LogCapture log;
  Utils fake;
  fake.utils.clear_system_proxy(kOurs);
  EXPECT_EQ(fake.proxy->server, "");
  fake.utils.clear_system_proxy(kOurs);  // nothing of ours is left: nothing to announce
  EXPECT_THAT(fake.proxy->calls, ElementsAre("disable", "announce_change", "disable"));

  fake.proxy->calls.clear();
  fake.proxy->server = "proxy.corp.example:8080";
  fake.utils.clear_system_proxy(kOurs);
  EXPECT_EQ(fake.proxy->server, "proxy.corp.example:8080") << "the user's proxy stays";
  EXPECT_THAT(fake.proxy->calls, ElementsAre("disable"));
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(ClearSystemProxy, AFailedWriteIsOneWarningAndNothingIsAnnounced) {
  LogCapture log;
  Utils fake;
  fake.proxy->disable_failure = "The system cannot find the file specified.";
  EXPECT_NO_THROW(fake.utils.clear_system_proxy(kOurs));
  EXPECT_THAT(fake.proxy->calls, ElementsAre("disable"));
  EXPECT_THAT(log.messages(kLogger, "WARNING"),
              ElementsAre("Failed to clear system proxy: The system cannot find the file specified."));
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST(ClearSystemProxy, AFailedAnnouncementIsOneWarningAndTheChangeStays) {
  LogCapture log;
  Utils fake;
  fake.proxy->announce_failure = "Wininet cannot be loaded";
  EXPECT_NO_THROW(fake.utils.clear_system_proxy(kOurs));
  EXPECT_THAT(fake.proxy->calls, ElementsAre("disable", "announce_change"));
  EXPECT_EQ(fake.proxy->server, "");
  EXPECT_THAT(log.messages(kLogger, "WARNING"),
              ElementsAre("Failed to refresh Internet settings after clearing proxy: Wininet cannot be loaded"));
  EXPECT_EQ(log.lines().size(), 1u);
}

// What an ended local proxy program leaves: a setting that names this machine where nothing
// takes a connection. Only such addresses are knocked at; one elsewhere never is.
TEST(UnservedLocalProxies, AreAddressesOfThisMachineWhereNothingListens) {
  using platform::ProxyAddress;
  LoopbackListener served;
  const int ended = static_cast<int>(closed_loopback_port());
  const int live = static_cast<int>(served.port());
  struct Case {
    std::string server;
    std::vector<ProxyAddress> unserved;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:" + std::to_string(ended), {{"127.0.0.1", ended}}},
      {"http://LocalHost:" + std::to_string(ended), {{"LocalHost", ended}}},
      {"[::1]:" + std::to_string(ended), {{"::1", ended}}},
      {"127.0.0.1:" + std::to_string(live), {}},
      {"localhost:" + std::to_string(live), {}},
      {"proxy.corp.example:" + std::to_string(ended), {}},
      {"127.example.net:" + std::to_string(ended), {}},
      {"", {}},
  };
  LogCapture log;
  Utils fake;
  for (const auto& [server, unserved] : cases) {
    fake.proxy->server = server;
    EXPECT_EQ(fake.utils.unserved_local_proxies(), unserved) << server;
  }
  EXPECT_THAT(fake.proxy->calls, IsEmpty()) << "nothing is changed";
  EXPECT_THAT(log.lines(), IsEmpty());

  fake.proxy->read_failure = "Access is denied.";
  EXPECT_THAT(fake.utils.unserved_local_proxies(), IsEmpty());
  EXPECT_THAT(log.messages(kLogger, "WARNING"), ElementsAre("Failed to read system proxy: Access is denied."));
}

TEST(ProxyAddresses, ReadAsProxySettingsWriteThem) {
  using platform::ProxyAddress;
  struct Case {
    std::string text;
    std::optional<ProxyAddress> address;
  };
  const std::vector<Case> cases{
      {"127.0.0.1:2080", ProxyAddress{"127.0.0.1", 2080}},
      {" http://127.0.0.1:2080/ ", ProxyAddress{"127.0.0.1", 2080}},
      {"http://user:secret@localhost:2080/pac.js?x=1", ProxyAddress{"localhost", 2080}},
      {"[::1]:2080", ProxyAddress{"::1", 2080}},
      {"proxy.corp.example", ProxyAddress{"proxy.corp.example", 80}},
      {"https://pac.corp.example/proxy.pac", ProxyAddress{"pac.corp.example", 443}},
      {"socks://127.0.0.1", ProxyAddress{"127.0.0.1", 1080}},
      {"::1", ProxyAddress{"::1", 80}},
      {"", std::nullopt},
      {":2080", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:0", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:20x", std::nullopt},
      {"[::1", std::nullopt},
      {"[::1]x", std::nullopt},
  };
  for (const auto& [text, address] : cases) EXPECT_EQ(platform::parse_proxy_address(text), address) << text;

  const std::vector<ProxyAddress> ours{{"127.0.0.1", 2080}, {"::1", 2080}, {"LocalHost", 2080}};
  EXPECT_TRUE(platform::is_own_proxy({"127.0.0.1", 2080}, ours));
  EXPECT_TRUE(platform::is_own_proxy({"[::1]", 2080}, ours));
  EXPECT_TRUE(platform::is_own_proxy({"localhost", 2080}, ours));
  EXPECT_FALSE(platform::is_own_proxy({"127.0.0.1", 7890}, ours));
  EXPECT_FALSE(platform::is_own_proxy({"127.0.0.2", 2080}, ours));
  EXPECT_FALSE(platform::is_own_proxy({"127.0.0.1", 2080}, {}));
}

TEST(InternetSettings, OurProxyIsTurnedOffAndTheUsersSetupScriptStays) {
  FakeRegistry key;
  key.values = {{"ProxyEnable", "1"}, {"ProxyServer", "127.0.0.1:2080"}, {"ProxyOverride", "<local>"},
                {"AutoConfigURL", "http://pac.corp.example/proxy.pac"}, {"User Agent", "kept"}};
  EXPECT_TRUE(platform::turn_off_own_proxy_values(key, kOurs));
  EXPECT_THAT(key.journal, ElementsAre("set ProxyEnable=0", "delete ProxyServer", "delete ProxyOverride"));
  EXPECT_EQ(key.values, (std::map<std::string, std::string>{{"ProxyEnable", "0"},
                                                            {"AutoConfigURL", "http://pac.corp.example/proxy.pac"},
                                                            {"User Agent", "kept"}}));

  // Nothing of ours is left: a second run changes nothing.
  key.journal.clear();
  EXPECT_FALSE(platform::turn_off_own_proxy_values(key, kOurs));
  EXPECT_THAT(key.journal, IsEmpty());
}

TEST(InternetSettings, OnlyValuesThatSendTrafficToOurInboundAreOurs) {
  struct Case {
    std::map<std::string, std::string> values;
    std::vector<std::string> journal;
  };
  const std::vector<std::string> ours_cleared{"set ProxyEnable=0", "delete ProxyServer", "delete ProxyOverride"};
  const std::vector<Case> cases{
      {{{"ProxyEnable", "1"}, {"ProxyServer", "http=127.0.0.1:2080;https=127.0.0.1:2080;socks=127.0.0.1:2080"}},
       ours_cleared},
      {{{"ProxyServer", "ftp=proxy.corp.example:21;https=127.0.0.1:2080"}}, ours_cleared},
      {{{"ProxyEnable", "0"}, {"ProxyServer", "127.0.0.1:2080"}}, ours_cleared},
      {{{"ProxyEnable", "1"}, {"ProxyServer", "proxy.corp.example:8080"}, {"ProxyOverride", "*.corp"}}, {}},
      {{{"ProxyEnable", "1"}, {"ProxyServer", "127.0.0.1:7890"}}, {}},
      {{{"ProxyEnable", "1"}, {"ProxyServer", "127.0.0.1"}}, {}},
      {{{"AutoConfigURL", "http://pac.corp.example/proxy.pac"}}, {}},
      {{{"AutoConfigURL", "http://127.0.0.1:2080/proxy.pac"}}, {"delete AutoConfigURL"}},
      {{}, {}},
  };
  for (const auto& [values, journal] : cases) {
    FakeRegistry key;
    key.values = values;
    EXPECT_EQ(platform::turn_off_own_proxy_values(key, kOurs), !journal.empty());
    EXPECT_EQ(key.journal, journal) << ::testing::PrintToString(values);
  }
}

TEST(InternetSettings, TheAddressesAreTheServerEntriesThenTheSetupScript) {
  using platform::ProxyAddress;
  FakeRegistry key;
  key.values = {{"ProxyEnable", "1"},
                {"ProxyServer", "http=127.0.0.1:10808;https=[::1]:10809;ftp=;socks=proxy:x"},
                {"AutoConfigURL", "http://127.0.0.1:10810/proxy.pac"}};
  EXPECT_EQ(platform::proxy_value_addresses(key),
            (std::vector<ProxyAddress>{{"127.0.0.1", 10808}, {"::1", 10809}, {"127.0.0.1", 10810}}));
  EXPECT_THAT(key.journal, IsEmpty());
  EXPECT_THAT(platform::proxy_value_addresses(*std::make_unique<FakeRegistry>()), IsEmpty());
  key.failing_value = "AutoConfigURL";
  EXPECT_THROW(platform::proxy_value_addresses(key), std::runtime_error);
}

TEST(InternetSettings, TheFirstFailureStopsTheRest) {
  FakeRegistry refusing_delete;
  refusing_delete.values = {{"ProxyServer", "127.0.0.1:2080"}, {"ProxyOverride", "b"}, {"AutoConfigURL", "http://127.0.0.1:2080/"}};
  refusing_delete.failing_value = "ProxyOverride";
  EXPECT_THROW(platform::turn_off_own_proxy_values(refusing_delete, kOurs), std::runtime_error);
  EXPECT_THAT(refusing_delete.journal, ElementsAre("set ProxyEnable=0", "delete ProxyServer", "delete ProxyOverride"));
  EXPECT_EQ(refusing_delete.values.count("AutoConfigURL"), 1u);

  FakeRegistry refusing_write;
  refusing_write.values = {{"ProxyServer", "127.0.0.1:2080"}};
  refusing_write.failing_value = "ProxyEnable";
  EXPECT_THROW(platform::turn_off_own_proxy_values(refusing_write, kOurs), std::runtime_error);
  EXPECT_THAT(refusing_write.journal, ElementsAre("set ProxyEnable=0"));

  for (const char* unreadable : {"ProxyServer", "AutoConfigURL"}) {
    FakeRegistry refusing_read;
    refusing_read.values = {{"ProxyServer", "127.0.0.1:2080"}, {"AutoConfigURL", "http://127.0.0.1:2080/"}};
    refusing_read.failing_value = unreadable;
    EXPECT_THROW(platform::turn_off_own_proxy_values(refusing_read, kOurs), std::runtime_error);
    EXPECT_THAT(refusing_read.journal, IsEmpty()) << "nothing changes when a value cannot be read";
  }
}
