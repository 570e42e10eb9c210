// The watchdog of the test processes: a test that hangs, in its body or on the way out, is
// ended well before CTest's limit and leaves the stacks of its threads.

#include <QElapsedTimer>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TestWatchdog, AHangingTestIsEndedWithTheStacksOfItsThreads) {
#if !defined(__linux__)
  GTEST_SKIP() << "the watchdog runs on Linux only";
#endif
  struct Case {
    const char* test;
    const char* phase;
    const char* function;
  };
  for (const Case& hang : {Case{"Hanging.InTheTest", "Hanging.InTheTest", "hang_in_the_test"},
                           Case{"Hanging.AtExit", "the exit after the last test", "hang_at_exit"}}) {
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QUORVANE_TEST_TIME_LIMIT", "2");
    process.setProcessEnvironment(environment);
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer clock;
    clock.start();
    process.start(QUORVANE_TEST_TOOLS_DIR "/hanging_tests", {QString("--gtest_filter=") + hang.test});
    ASSERT_TRUE(process.waitForFinished(200000)) << hang.test;
    std::string output = process.readAll().toStdString();

    EXPECT_EQ(process.exitStatus(), QProcess::CrashExit) << output;
    EXPECT_LT(clock.elapsed(), 150000) << "ended within the watchdog's own bounds";
    EXPECT_NE(output.find(std::string("=== Test watchdog: \"") + hang.phase + "\" is still running after 2 s"), std::string::npos)
        << output;
    EXPECT_NE(output.find(hang.function), std::string::npos) << "the hanging thread's stack: " << output;
    EXPECT_NE(output.find("=== Test watchdog: ending process"), std::string::npos) << output;
  }
}

}  // namespace
