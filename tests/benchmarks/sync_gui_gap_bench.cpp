// How long the GUI thread stops turning its event loop while the controller alone (no window)
// runs a user's synchronisation of N nodes: a 1 ms timer on the GUI thread records the largest
// gap between its ticks. The service stand-in runs as a process of its own, so that its
// encryption is not counted as the program's.
#include "quorvane/async/run.h"
#include "quorvane/async/task_loop.h"
#include "support/benchmark_main.h"
#include "support/controller_harness.h"
#include "support/gap_meter.h"
#include "support/service_process.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

using namespace quorvane;
using quorvane::testing::GapMeter;
using quorvane::testing::ServiceProcess;

namespace {

void BM_SyncLargestGuiGap(benchmark::State& state) {
  ServiceProcess service(static_cast<int>(state.range(0)));
  if (!service.ready()) {
    state.SkipWithError("the service stand-in did not start");
    return;
  }
  testing::ControllerHarness harness(false, service.controller_options());
  harness->state.auto_test_latency_after_sync = false;

  double largest = 0, total_gap = 0, total_sync = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    GapMeter meter;
    async::run_until_complete(harness->sync_now(true));
    const double gap = meter.largest_ms();
    if (harness->nodes.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("the synchronisation did not bring every node");
      break;
    }
    largest = std::max(largest, gap);
    total_gap += gap;
    total_sync += static_cast<double>(clock.nsecsElapsed()) / 1e6;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["gui_gap_max_ms"] = largest;
  state.counters["gui_gap_mean_ms"] = total_gap / n;
  state.counters["sync_ms"] = total_sync / n;
}
BENCHMARK(BM_SyncLargestGuiGap)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(8);

// The same meter on an idle loop for about as long: the floor that the machine's own
// scheduling sets under every figure above.
void BM_IdleLargestGuiGap(benchmark::State& state) {
  double largest = 0;
  for (auto _ : state) {
    GapMeter meter;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 1000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    largest = std::max(largest, meter.largest_ms());
  }
  state.counters["gui_gap_max_ms"] = largest;
}
BENCHMARK(BM_IdleLargestGuiGap)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace

QUORVANE_BENCHMARK_MAIN()
