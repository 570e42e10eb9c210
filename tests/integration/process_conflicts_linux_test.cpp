// The TUN-conflict search and kill on the real process table, run inside a PID namespace of
// the test's own, so that the only processes it can see or end are the ones it started.
#include "support/event_loop.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

namespace fs = std::filesystem;

namespace {

const fs::path kTools = QUORVANE_TEST_TOOLS_DIR;

// Runs `program` as the first process of a new PID namespace with its own /proc; the whole
// namespace ends with it.
QProcess* in_own_pid_namespace(QProcess& process, const QStringList& program) {
  process.start("unshare", QStringList{"--pid", "--fork", "--mount-proc", "--kill-child"} + program);
  return &process;
}

bool pid_namespaces_available() {
  QProcess probe;
  in_own_pid_namespace(probe, {"true"});
  return probe.waitForFinished(10000) && probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0;
}

}  // namespace

TEST(TunConflictsOnLinux, FindsEndsAndReportsTheCopiesItStarted) {
  if (!pid_namespaces_available()) GTEST_SKIP() << "no PID namespace can be made here (needs root)";
  QTemporaryDir temporary;
  fs::path folder = fs::canonical(temporary.path().toStdString());
  for (const char* name : {"sing-box", "v2rayN", "bystander"}) fs::copy_file(kTools / "sleeper", folder / name);

  QProcess probe;
  in_own_pid_namespace(probe, {QString::fromStdString((kTools / "conflict_probe").string()),
                               QString::fromStdString(folder.string())});
  ASSERT_TRUE(probe.waitForFinished(60000)) << "the probe did not finish";
  ASSERT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
  auto report = nlohmann::json::parse(probe.readAllStandardOutput().toStdString());

  auto started = report["started"];
  const std::string from = " from " + (folder / "sing-box").string();
  std::vector<std::string> expected{
      "v2rayN (PID " + std::to_string(started["v2rayN"][0].get<int>()) + ")",
      "sing-box (PID " + std::to_string(started["sing-box"][0].get<int>()) + ")" + from,
      "sing-box (PID " + std::to_string(started["sing-box"][1].get<int>()) + ")" + from,
  };
  EXPECT_EQ(report["terminated"].get<std::vector<std::string>>(), expected);
  EXPECT_THAT(report["failed"].get<std::vector<std::string>>(), IsEmpty());
  std::vector<int> conflicts{started["v2rayN"][0].get<int>(), started["sing-box"][0].get<int>(),
                             started["sing-box"][1].get<int>()};
  EXPECT_THAT(report["killed"].get<std::vector<int>>(), UnorderedElementsAreArray(conflicts));
  EXPECT_TRUE(report["bystander_alive"].get<bool>());
}

TEST(TunConflictsOnLinux, TheProbeRefusesToRunOutsideItsOwnNamespace) {
  QProcess probe;
  probe.start(QString::fromStdString((kTools / "conflict_probe").string()), {"/nonexistent"});
  ASSERT_TRUE(probe.waitForFinished(10000));
  EXPECT_EQ(probe.exitCode(), 2);
}
