// Test entry point for everything below the window: a core application and the task loop.
#include "quorvane/async/task_loop.h"
#include "support/test_environment.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  quorvane::testing::prepare_test_environment();
  QCoreApplication app(argc, argv);
  quorvane::async::TaskLoop loop;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
