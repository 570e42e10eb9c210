// The Linux backends of the system functions, run for real: pkexec and xdg-open replaced by
// stand-ins that record how they were started, gsettings with a throw-away settings store.
#include "quorvane/platform/linux/gsettings_proxy.h"
#include "quorvane/platform/linux/pkexec_elevation.h"
#include "quorvane/platform/linux/xdg_link_opener.h"
#include "quorvane/platform/run_command.h"
#include "quorvane/services/windows_utils.h"
#include "quorvane/util/qt_text.h"
#include "support/event_loop.h"
#include "support/fake_elevation.h"
#include "support/fake_link_opener.h"
#include "support/fake_system_proxy.h"
#include "support/log_capture.h"
#include "support/loopback_listener.h"
#include "support/scoped_env.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace quorvane;
using quorvane::platform::GsettingsProxy;
using quorvane::platform::PkexecElevation;
using quorvane::platform::XdgLinkOpener;
using quorvane::testing::FakeElevation;
using quorvane::testing::FakeLinkOpener;
using quorvane::testing::FakeSystemProxy;
using quorvane::testing::LogCapture;
using quorvane::testing::ScopedEnv;
using quorvane::testing::closed_loopback_port;
using quorvane::testing::spin_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace fs = std::filesystem;

namespace {

const fs::path kTools = QUORVANE_TEST_TOOLS_DIR;

// A copy of a stand-in tool under `name` in `folder`; the recorder writes beside its copy.
fs::path tool_copy(const QTemporaryDir& folder, const std::string& tool, const std::string& name) {
  // copy_file throws when the target exists, so a name can be used once per folder.
  fs::path copy = fs::path(folder.path().toStdString()) / name;
  fs::copy_file(kTools / tool, copy);
  return copy;
}

// The calls an argv_recorder copy has written so far.
std::vector<nlohmann::json> recorded_calls(const fs::path& recorder) {
  // Each line of the file is one call as JSON. Before the first call there is no file and the
  // result is empty, which lets tests poll this function.
  std::vector<nlohmann::json> calls;
  std::ifstream in(recorder.string() + ".calls");
  for (std::string line; std::getline(in, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// Each of these would change if a shell read the command line or if it were joined and split
// again: blanks, an empty argument, quotes, a trailing backslash, substitutions, a wildcard. env
// takes VAR=value as an assignment when it stands before the program's name, so it must arrive
// after it.
const std::vector<std::string> kHostileArguments{
    "--resume-connect", "two words", "", R"(quote"inside)", R"(trailing\)", "$(touch pwned)", "; rm -rf /tmp/x",
    "*", "`id`", "VAR=value"};

}  // namespace

TEST(PkexecRelaunch, IsAdminIsTheEffectiveUserBeingRoot) {
  PkexecElevation elevation("", "/tmp");
  // Compared with the user running the test, so it holds for root and for ordinary users alike.
  EXPECT_EQ(elevation.is_admin(), ::geteuid() == 0);
}

TEST(PkexecRelaunch, StartsTheProgramThroughEnvWithTheSessionTheRuntimeFolderAndTheServer) {
  QTemporaryDir folder;
  fs::path launcher = tool_copy(folder, "fake_pkexec", "pkexec");
  fs::path program = tool_copy(folder, "argv_recorder", "Quorvane");
  ScopedEnv env;
  env.unset("FAKE_PKEXEC_EXIT");
  env.set("DISPLAY", ":42");
  env.set("XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth");
  env.set("XDG_RUNTIME_DIR", "/run/user/1000");
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
  // Unset here and absent from the expected environment below: a variable the session lacks is
  // left out, not handed over empty.
  env.unset("WAYLAND_DISPLAY");
  env.set("QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:9");
  const fs::path runtime_root = "/home/me/.local/share/Quorvane with space";

  PkexecElevation elevation(launcher, runtime_root);
  EXPECT_TRUE(elevation.start_elevated(program, kHostileArguments));

  // The program may record its call only after start_elevated has answered, so the test waits for
  // it. The assertion also guards front() below against an empty list.
  ASSERT_TRUE(spin_until([&] { return !recorded_calls(program).empty(); }));
  auto call = recorded_calls(program).front();
  EXPECT_EQ(call["args"].get<std::vector<std::string>>(), kHostileArguments);
  // The stand-in, like pkexec, starts env with a bare environment: all the copy has besides
  // PATH is what the relaunch handed it.
  EXPECT_EQ(call["env"], (nlohmann::json{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"},
                                         {"DISPLAY", ":42"},
                                         {"XAUTHORITY", "/run/user/1000/.mutter-Xwaylandauth"},
                                         {"XDG_RUNTIME_DIR", "/run/user/1000"},
                                         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"},
                                         {"QUORVANE_RUNTIME_ROOT", runtime_root.string()},
                                         {"QUORVANE_SERVER_OVERRIDE", "http://127.0.0.1:9"}}));
}

TEST(PkexecRelaunch, ADeclinedOrImpossibleStartAnswersFalse) {
  QTemporaryDir folder;
  fs::path launcher = tool_copy(folder, "fake_pkexec", "pkexec");
  fs::path program = tool_copy(folder, "argv_recorder", "Quorvane");
  ScopedEnv env;
  for (const char* refusal : {"126", "127"}) {  // prompt dismissed; not authorised
    env.set("FAKE_PKEXEC_EXIT", refusal);
    EXPECT_FALSE(PkexecElevation(launcher, "/tmp").start_elevated(program, {"--resume-connect"})) << refusal;
  }
  env.unset("FAKE_PKEXEC_EXIT");
  // A launcher that is missing or has an empty path gives false, where XdgLinkOpener throws for
  // the same two cases.
  EXPECT_FALSE(PkexecElevation(fs::path(folder.path().toStdString()) / "missing", "/tmp").start_elevated(program, {}));
  EXPECT_FALSE(PkexecElevation("", "/tmp").start_elevated(program, {}));
  EXPECT_THAT(recorded_calls(program), IsEmpty());
}

TEST(XdgOpen, HandsTheAddressOverAsOneArgument) {
  QTemporaryDir folder;
  fs::path opener = tool_copy(folder, "argv_recorder", "xdg-open");
  // Only the link opener is real here; elevation and system proxy are fakes, as open_url is all
  // that is tested.
  WindowsUtils utils(std::make_shared<FakeElevation>(), std::make_shared<XdgLinkOpener>(opener),
                     std::make_shared<FakeSystemProxy>());
  // Shell syntax in an address stays inert text of the one argument.
  const std::string url = "https://127.0.0.1/x;$(touch${IFS}pwned)&y=|id";
  utils.open_url(url);
  ASSERT_TRUE(spin_until([&] { return !recorded_calls(opener).empty(); }));
  // The braces and the bar arrive percent-encoded, while the semicolon, dollar sign, parentheses
  // and ampersand pass unchanged.
  EXPECT_THAT(recorded_calls(opener).front()["args"].get<std::vector<std::string>>(),
              ElementsAre("https://127.0.0.1/x;$(touch$%7BIFS%7Dpwned)&y=%7Cid"));

  EXPECT_THROW(utils.open_url("file:///etc/passwd"), std::invalid_argument);
  // The opener is called directly here, and both an empty path and a missing file end in a
  // runtime_error.
  EXPECT_THROW(XdgLinkOpener("").open(url), std::runtime_error);
  EXPECT_THROW(XdgLinkOpener(fs::path(folder.path().toStdString()) / "missing").open(url), std::runtime_error);
}

// Runs the real gsettings tool on a settings store of each test's own. SetUp points the
// environment there, and both the helper below and the code under test start gsettings with that
// environment.
class GsettingsProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gsettings_ = util::to_path(QStandardPaths::findExecutable("gsettings"));
    // GTEST_SKIP returns from SetUp, and the body of the test is then not run.
    if (gsettings_.empty()) GTEST_SKIP() << "gsettings is not installed";
    // A keyfile store in a folder of the test's own; the machine's settings are never touched.
    env_.set("GSETTINGS_BACKEND", "keyfile");
    // The keyfile backend keeps its file below XDG_CONFIG_HOME, so both variables are needed to
    // keep the store apart.
    env_.set("XDG_CONFIG_HOME", config_.path().toStdString());
  }

  // Returns the output as printed, with its final newline. A failing command fails the test but
  // does not stop it.
  std::string gsettings(const std::vector<std::string>& arguments) {
    auto result = platform::run_command(gsettings_.string(), arguments, std::chrono::seconds(10));
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    return result.standard_output;
  }

  // The path is a parameter so that a test can also pass an empty one, which stands for a machine
  // without gsettings.
  WindowsUtils utils(fs::path gsettings) {
    return WindowsUtils(std::make_shared<FakeElevation>(), std::make_shared<FakeLinkOpener>(),
                        std::make_shared<GsettingsProxy>(std::move(gsettings)));
  }

  fs::path gsettings_;
  QTemporaryDir config_;
  ScopedEnv env_;
};

// The address the cases below count as the program's own; both host and port have to match.
const std::vector<platform::ProxyAddress> kOurs{{"127.0.0.1", 2080}};

TEST_F(GsettingsProxyTest, OnlyOurOwnProxyIsTurnedOff) {
  using Settings = std::vector<std::vector<std::string>>;  // schema, key, value
  // Values are written as GVariant text: strings carry their own single quotes and ports have
  // none. gsettings prints the mode back in the same form.
  struct Case {
    Settings settings;
    std::string mode_after;
  };
  const std::vector<Case> cases{
      {{{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.http", "port", "2080"}},
       "'none'"},
      {{{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
        {"org.gnome.system.proxy.socks", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.socks", "port", "2080"}},
       "'none'"},
      {{{"org.gnome.system.proxy", "mode", "'auto'"},
        {"org.gnome.system.proxy", "autoconfig-url", "'http://127.0.0.1:2080/proxy.pac'"}},
       "'none'"},
      // The user's own: another proxy, a loopback proxy on another port, a setup script of theirs.
      {{{"org.gnome.system.proxy", "mode", "'manual'"},
        {"org.gnome.system.proxy.http", "host", "'proxy.corp.example'"},
        {"org.gnome.system.proxy.http", "port", "2080"},
        {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.https", "port", "7890"}},
       "'manual'"},
      {{{"org.gnome.system.proxy", "mode", "'auto'"},
        {"org.gnome.system.proxy", "autoconfig-url", "'http://pac.corp.example/proxy.pac'"},
        {"org.gnome.system.proxy.http", "host", "'127.0.0.1'"},
        {"org.gnome.system.proxy.http", "port", "2080"}},
       "'auto'"},
  };
  LogCapture log;
  for (const auto& [settings, mode_after] : cases) {
    for (const auto& setting : settings) gsettings({"set", setting[0], setting[1], setting[2]});
    utils(gsettings_).clear_system_proxy(kOurs);
    EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), mode_after + "\n") << settings[1][2];
    gsettings({"reset-recursively", "org.gnome.system.proxy"});
  }
  // Neither clearing a proxy nor leaving the user's own alone is logged.
  EXPECT_THAT(log.lines(), IsEmpty());
}

// A manual proxy left on a local port that nothing serves any more is found and cleared; the
// other scheme's proxy elsewhere is never knocked at.
TEST_F(GsettingsProxyTest, AProxyOnALocalPortNothingServesIsFound) {
  const int ended = static_cast<int>(closed_loopback_port());
  gsettings({"set", "org.gnome.system.proxy", "mode", "'manual'"});
  gsettings({"set", "org.gnome.system.proxy.http", "host", "'127.0.0.1'"});
  gsettings({"set", "org.gnome.system.proxy.http", "port", std::to_string(ended)});
  gsettings({"set", "org.gnome.system.proxy.https", "host", "'proxy.corp.example'"});
  gsettings({"set", "org.gnome.system.proxy.https", "port", "3128"});
  WindowsUtils system = utils(gsettings_);
  const std::vector<platform::ProxyAddress> unserved = system.unserved_local_proxies();
  // Only the loopback entry is returned; the https proxy on another host is not reported.
  EXPECT_EQ(unserved, (std::vector<platform::ProxyAddress>{{"127.0.0.1", ended}}));
  system.clear_system_proxy(unserved);
  // The mode covers all schemes, so clearing the dead http entry also ends the use of the https
  // proxy set beside it.
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy", "mode"}), "'none'\n");
}

TEST_F(GsettingsProxyTest, ADesktopWithoutTheSettingGivesOneWarning) {
  QTemporaryDir no_schemas;
  // GSettings looks for its schemas below these folders. With both empty, gsettings still starts
  // but does not know the proxy schema.
  env_.set("XDG_DATA_DIRS", no_schemas.path().toStdString());
  env_.set("XDG_DATA_HOME", no_schemas.path().toStdString());
  LogCapture log;
  utils(gsettings_).clear_system_proxy(kOurs);
  auto warnings = log.messages("quorvane.services.windows_utils", "WARNING");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("Failed to clear system proxy: "));
  // Something has to follow the prefix, so the warning carries a reason.
  EXPECT_GT(warnings[0].size(), std::string("Failed to clear system proxy: ").size());
}

TEST_F(GsettingsProxyTest, NoGsettingsIsNothingToClear) {
  LogCapture log;
  // An empty path is no failure, unlike the missing schema above: the call does nothing and logs
  // no warning.
  utils("").clear_system_proxy(kOurs);
  EXPECT_THAT(log.lines(), IsEmpty());
}
