// Test entry point for everything below the window: a core application and the task loop.
#include "support/test_environment.h"
#include "support/test_watchdog.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  quorvane::testing::prepare_test_environment();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  quorvane::testing::start_test_watchdog();
  return quorvane::testing::run_all_tests();
}
