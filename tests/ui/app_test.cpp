#include "quorvane/app.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::LogCapture;

namespace {

TEST(LoopExceptionHandlerTest, LogsOneErrorRecordWithTheReportWhenThereIsOne) {
  LogCapture capture;
  async::TaskLoop& loop = *async::TaskLoop::current();
  app::_loop_exception_handler(loop, {"Task exception was never retrieved", std::make_exception_ptr(std::runtime_error("x"))});
  app::_loop_exception_handler(loop, {"", nullptr});
  auto lines = capture.matching("[ERROR] quorvane.task_loop: ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(": Task exception was never retrieved\nstd::runtime_error: x\n")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(": unknown\n")) << lines[1];
}

}  // namespace
