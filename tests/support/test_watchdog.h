#pragma once

// Guards of every test process, set up by the test mains.

namespace quorvane::testing {

// Starts a watchdog process beside this one: each test gets QUORVANE_TEST_TIME_LIMIT seconds
// (120 by default, well within CTest's 300), and so do the start-up before the first test and
// the exit after the last one. A phase that runs longer gets the stacks of all threads printed
// by gdb, then the process is aborted. Call after InitGoogleTest. Linux only; elsewhere nothing.
void start_test_watchdog();

// Runs every test with the task loop in place, then checks that no network thread is left
// once the loop is gone: each network manager and its thread must end before the application
// object does. Answers the process's exit code.
int run_all_tests();

}  // namespace quorvane::testing
