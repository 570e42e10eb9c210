// Test entry point for widgets and the window: a GUI application (offscreen) and the task loop.
#include "quorvane/async/task_loop.h"
#include "support/test_environment.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  quorvane::testing::prepare_test_environment();
  QApplication app(argc, argv);
  quorvane::async::TaskLoop loop;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
