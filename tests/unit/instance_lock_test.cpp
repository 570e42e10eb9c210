#include "quorvane/instance_lock.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;
using Claim = InstanceLock::Claim;

namespace {

class InstanceLockTest : public ::testing::Test {
 protected:
  QTemporaryDir temp;
  fs::path root = fs::path(temp.path().toStdString()) / "deep" / "runtime";
};

TEST_F(InstanceLockTest, OneHolderAtATimeHoweverLongItRuns) {
  auto holder = std::make_unique<InstanceLock>(root);
  ASSERT_EQ(holder->claim(0ms), Claim::Held);
  EXPECT_TRUE(fs::is_directory(root)) << "the runtime folder is made for the lock";

  // A copy that has run for hours still holds the folder. (Windows keeps a held lock file open
  // to its holder alone, so there nobody can age it.)
#ifndef _WIN32
  for (const auto& entry : fs::directory_iterator(root)) {
    fs::last_write_time(entry.path(), fs::file_time_type::clock::now() - 3h);
  }
#endif
  EXPECT_EQ(InstanceLock(root).claim(200ms), Claim::Busy);

  holder.reset();
  EXPECT_EQ(InstanceLock(root).claim(0ms), Claim::Held);
}

TEST_F(InstanceLockTest, ACopyThatQuitsWhileAnotherWaitsHandsOver) {
  auto holder = std::make_unique<InstanceLock>(root);
  ASSERT_EQ(holder->claim(0ms), Claim::Held);
  std::thread quitting([&holder] {
    std::this_thread::sleep_for(300ms);
    holder.reset();
  });
  InstanceLock next(root);
  EXPECT_EQ(next.claim(60s), Claim::Held);
  quitting.join();
}

TEST_F(InstanceLockTest, AFolderThatCannotHoldTheLockIsReportedNotFatal) {
  fs::create_directories(root.parent_path());
  std::ofstream(root) << "a file where the folder belongs";
  InstanceLock lock(root);
  EXPECT_EQ(lock.claim(0ms), Claim::Unavailable);
  EXPECT_NE(lock.problem().find("runtime"), std::string::npos) << lock.problem();
}

}  // namespace
