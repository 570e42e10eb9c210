#include "quorvane/instance_lock.h"

#include "support/scratch_file_system.h"

#include <QCoreApplication>
#include <QLockFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace quorvane;
using namespace std::chrono_literals;
using Claim = InstanceLock::Claim;
using Handover = InstanceLock::Handover;

namespace {

// Another copy of the program, in a thread of its own: on Windows a hold belongs to the thread
// that took it, as it belongs to the process elsewhere.
class OtherCopy {
 public:
  explicit OtherCopy(const fs::path& root) : thread_([this, root] { run(root); }) { claim_ = claimed_.get_future().get(); }
  ~OtherCopy() { quit(); }

  Claim claim() const { return claim_; }
  void announce_quitting() { lock_->announce_quitting(); }
  // Lets go of the folder, as a copy does when it ends.
  void quit() { end(true); }
  // Ends without letting go, as a copy that crashes.
  void die() { end(false); }

 private:
  void run(const fs::path& root) {
    lock_.emplace(root);
    claimed_.set_value(lock_->claim(0ms));
    if (release_.get_future().get()) lock_.reset();
  }
  void end(bool letting_go) {
    if (!thread_.joinable()) return;
    release_.set_value(letting_go);
    thread_.join();
  }

  std::optional<InstanceLock> lock_;
  std::promise<Claim> claimed_;
  std::promise<bool> release_;
  Claim claim_ = Claim::Unavailable;
  std::thread thread_;
};

class InstanceLockTest : public ::testing::Test {
 protected:
  QTemporaryDir temp;
  fs::path root = fs::path(temp.path().toStdString()) / "deep" / "runtime";
};

TEST_F(InstanceLockTest, OneHolderAtATimeAndNothingLeftBehind) {
  {
    OtherCopy holder(root);
    ASSERT_EQ(holder.claim(), Claim::Held);
    EXPECT_TRUE(fs::is_directory(root)) << "the runtime folder is made for the lock";
    EXPECT_EQ(InstanceLock(root).claim(0ms), Claim::Busy);
  }
  EXPECT_TRUE(fs::is_empty(root)) << "the hold needs no file";
  EXPECT_EQ(InstanceLock(root).claim(0ms), Claim::Held);
}

// A copy that simply runs is not waited for, however long the caller would wait for a handover:
// the user learns at once that the program runs.
TEST_F(InstanceLockTest, ARunningCopyIsReportedAtOnce) {
  OtherCopy holder(root);
  ASSERT_EQ(holder.claim(), Claim::Held);
  EXPECT_EQ(InstanceLock(root).claim(1h), Claim::Busy);
}

// A copy waits for one on its way out: one that said so, or any when a handover is expected
// (the elevated restart). It then takes the folder as the other lets go.
TEST_F(InstanceLockTest, ACopyOnItsWayOutIsWaitedFor) {
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "expected");
    OtherCopy holder(root);
    ASSERT_EQ(holder.claim(), Claim::Held);
    if (announced) holder.announce_quitting();
    std::thread quitting([&holder] {
      std::this_thread::sleep_for(300ms);
      holder.quit();
    });
    InstanceLock next(root);
    EXPECT_EQ(next.claim(60s, announced ? Handover::IfAnnounced : Handover::Expected), Claim::Held);
    quitting.join();
  }
}

// What a copy that died leaves keeps no one out: a lock file of the old kind naming this very
// process (the system reuses process ids; under Wine it is certain), or the mark of a copy that
// died while quitting, which the next holder clears.
TEST_F(InstanceLockTest, WhatADeadCopyLeftKeepsNoOneOut) {
  fs::create_directories(root);
  const QString lock_file = QString::fromStdString((root / "quorvane.lock").string());
  QByteArray record;
  {
    QLockFile ours(lock_file);
    ASSERT_TRUE(ours.tryLock(0));
    QFile file(lock_file);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    record = file.readAll();
  }
  QFile file(lock_file);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(record);
  file.close();
  EXPECT_EQ(InstanceLock(root).claim(0ms), Claim::Held);

  std::ofstream(root / "quorvane.quitting");  // left by a copy that died on its way out
  {
    OtherCopy next(root);
    ASSERT_EQ(next.claim(), Claim::Held);
    EXPECT_EQ(InstanceLock(root).claim(1h), Claim::Busy) << "the running copy is not taken for one that quits";
  }
}

#ifdef _WIN32
// The system frees the hold of a copy that ends without letting go (there: its thread).
TEST_F(InstanceLockTest, ACopyThatCrashedHoldsNothing) {
  OtherCopy crashed(root);
  ASSERT_EQ(crashed.claim(), Claim::Held);
  crashed.die();
  EXPECT_EQ(InstanceLock(root).claim(0ms), Claim::Held);
}
#endif

// A full disk cannot hold a lock file: the folder is held all the same.
TEST_F(InstanceLockTest, AFullDiskStillAllowsOneCopyOnly) {
  if (auto reason = quorvane::testing::ScratchFileSystem::unavailable()) GTEST_SKIP() << *reason;
  quorvane::testing::ScratchFileSystem disk(root, 64 * 1024);
  ASSERT_TRUE(disk.mounted());
  disk.fill();
  OtherCopy holder(root);
  ASSERT_EQ(holder.claim(), Claim::Held);
  EXPECT_EQ(InstanceLock(root).claim(0ms), Claim::Busy);
}

TEST_F(InstanceLockTest, AFolderThatCannotBeMadeIsReported) {
  fs::create_directories(root.parent_path());
  std::ofstream(root) << "a file where the folder belongs";
  InstanceLock lock(root);
  EXPECT_EQ(lock.claim(0ms), Claim::Unavailable);
  EXPECT_FALSE(lock.problem().empty());
}

}  // namespace
