// The demo's own parts (scripts/demo.sh): the service stand-in as the demo starts it, and the
// guard that keeps the demo's rule-set downloads on this machine.

#include "quorvane/services/api_client.h"
#include "quorvane/services/ruleset_updater.h"
#include "support/api_testing.h"
#include "support/event_loop.h"

#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

// QUORVANE_TEST_TOOLS_DIR has to expand to a string literal, since it is joined with the next one
// at compile time.
const QString STANDIN = QUORVANE_TEST_TOOLS_DIR "/service_standin";

TEST(DemoServiceTest, TakesAnyFreePortWhenItsOwnIsTakenAndServesTheRuleSets) {
  clear_proxy_environment();
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  QTemporaryDir dir;
  const QString port_file = dir.filePath("port");
  QProcess standin;
  standin.start(STANDIN, {"--demo", "--port", QString::number(taken.serverPort()), "--port-file", port_file});
  ASSERT_TRUE(standin.waitForStarted());
  ASSERT_TRUE(spin_until([&] { return QFile(port_file).size() > 0 || standin.state() == QProcess::NotRunning; }));
  ASSERT_EQ(standin.state(), QProcess::Running) << standin.readAllStandardError().toStdString();
  QFile file(port_file);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const int port = file.readAll().trimmed().toInt();
  // toInt() gives 0 for text that is not a number, so this also catches a malformed port file.
  EXPECT_NE(port, 0);
  EXPECT_NE(port, taken.serverPort());

  ApiClient client;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* path : {"/SagerNet/sing-geosite/rule-set/geosite-cn.srs", "/SagerNet/sing-geoip/rule-set/geoip-cn.srs"}) {
    EXPECT_TRUE(is_binary_rule_set(run_until_complete(client.download_bytes(base + path)))) << path;
  }
  standin.kill();
  standin.waitForFinished();
}

// The demo runs only a build whose rule sets come from the demo service on 127.0.0.1.
TEST(DemoScriptTest, RefusesABuildThatFetchesItsRuleSetsElsewhere) {
  struct Case {
    const char* host;
    bool refused;
  };
  const Case cases[] = {
      {"https://raw.githubusercontent.com", true},
      {"http://127.0.0.2:47811", true},
      {"http://127.0.0.1:47811", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    QTemporaryDir build;
    // The unnamed stream is closed at the end of this statement, so the script finds the complete
    // cache file.
    std::ofstream(fs::path(build.filePath("CMakeCache.txt").toStdString()))
        << "QUORVANE_SANITIZE:BOOL=OFF\nQUORVANE_RULESET_HOST:STRING=" << c.host << "\n";
    QProcess demo;
    demo.start("bash", {QUORVANE_SOURCE_DIR "/scripts/demo.sh", build.path(), "true"});
    ASSERT_TRUE(demo.waitForFinished(60000));
    const std::string errors = demo.readAllStandardError().toStdString();
    // Both outcomes exit with 1, so only the two messages tell a refusal from a later stop.
    EXPECT_EQ(demo.exitCode(), 1) << errors;
    // Past the guard, this empty build lacks the stand-ins.
    EXPECT_EQ(errors.find("fetches its rule sets from '" + std::string(c.host) + "'") != std::string::npos, c.refused) << errors;
    EXPECT_EQ(errors.find("is missing") != std::string::npos, !c.refused) << errors;
  }
}

}  // namespace
