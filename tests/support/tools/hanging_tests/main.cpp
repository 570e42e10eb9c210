// Two tests that never end, one in its body and one on the way out of the process: the test
// main's watchdog must end each with the stacks of its threads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

[[gnu::noinline]] void hang_in_the_test() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

[[gnu::noinline]] void hang_at_exit() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(2));
}

TEST(Hanging, InTheTest) { hang_in_the_test(); }

TEST(Hanging, AtExit) { std::atexit(hang_at_exit); }

}  // namespace
