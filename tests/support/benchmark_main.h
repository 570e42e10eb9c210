#pragma once

// The entry point of a benchmark that runs on the event loop as the program does: a core
// application and the task loop of its thread. Write QUORVANE_BENCHMARK_MAIN() once per file.

#include "quorvane/async/task_loop.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#define QUORVANE_BENCHMARK_MAIN()                 \
  int main(int argc, char** argv) {               \
    QCoreApplication app(argc, argv);             \
    quorvane::async::TaskLoop loop;               \
    benchmark::Initialize(&argc, argv);           \
    benchmark::RunSpecifiedBenchmarks();          \
    benchmark::Shutdown();                        \
    return 0;                                     \
  }
