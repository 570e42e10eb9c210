// Test entry point for widgets and the window: a GUI application (offscreen) and the task loop.
#include "support/test_environment.h"
#include "support/test_watchdog.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  quorvane::testing::prepare_test_environment();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  quorvane::testing::start_test_watchdog();
  return quorvane::testing::run_all_tests();
}
