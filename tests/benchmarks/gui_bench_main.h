#pragma once

// The entry point of the window benchmarks: an offscreen GUI application in the program's
// style, with the task loop, running the benchmarks given on the command line.

#include "quorvane/async/task_loop.h"
#include "support/test_environment.h"

#include <QApplication>

#include <benchmark/benchmark.h>

namespace quorvane::bench {

inline int run_gui_benchmarks(int argc, char** argv) {
  quorvane::testing::prepare_test_environment();
  QApplication app(argc, argv);
  QApplication::setStyle("Fusion");
  async::TaskLoop loop;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace quorvane::bench
