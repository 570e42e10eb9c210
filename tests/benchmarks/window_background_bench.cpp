// Work that runs while the user looks at the window: a synchronisation of 1,000 nodes from the
// service stand-in, and the latency test of 1,000 loopback nodes, each with the window shown
// (offscreen) and without it. gap_ms is the longest pause of the GUI thread during the work.

#include "quorvane/ui/main_window.h"
#include "gui_timing.h"
#include "support/benchmark_main.h"
#include "support/controller_harness.h"
#include "support/loopback_listener.h"
#include "support/service_process.h"


#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::testing::ControllerHarness;

namespace {

struct Run {
  double wall_ms = 0;
  double largest_gap_ms = 0;
};

// Runs `work` as a task and turns the loop until it ends, watching the GUI thread's pauses.
Run run_watched(async::Task<void> work) {
  bench::spin_for(20ms);
  const quorvane::testing::GapMeter meter;
  QElapsedTimer clock;
  clock.start();
  auto handle = async::spawn(std::move(work), "benchmark");
  bench::spin_until([&] { return handle.done(); });
  Run run{bench::elapsed_ms(clock), 0};
  bench::spin_for(100ms);  // the redraw that the last announcement asked for
  run.largest_gap_ms = meter.largest_ms();
  handle.result();  // its failure, if any
  return run;
}

void report(benchmark::State& state, const std::vector<Run>& runs) {
  double wall = 0, gap = 0;
  for (const Run& run : runs) {
    wall += run.wall_ms;
    gap = std::max(gap, run.largest_gap_ms);
  }
  state.counters["wall_ms"] = runs.empty() ? 0 : wall / static_cast<double>(runs.size());
  state.counters["max_gap_ms"] = gap;
}

// The first iteration brings 1,000 new nodes (the grid is built); the later ones bring the same
// nodes again (the grid is refreshed in place). The service stand-in runs as a process of its
// own, so that its encryption is not counted as the program's.
void BM_Sync1000Nodes(benchmark::State& state) {
  const bool with_window = state.range(0) != 0;
  quorvane::testing::ServiceProcess service(1000);
  if (!service.ready()) {
    state.SkipWithError("the service stand-in did not start");
    return;
  }
  ControllerHarness h(false, service.controller_options());
  h->state.auto_test_latency_after_sync = false;
  std::unique_ptr<MainWindow> window;
  if (with_window) {
    window = std::make_unique<MainWindow>(h.controller.get());
    window->show();
    bench::spin_for(300ms);  // its first frame is no part of the synchronisation
  }
  std::vector<Run> runs;
  double first_gap = 0;
  for (auto _ : state) {
    Run run = run_watched(h->sync_now(true));
    if (runs.empty()) first_gap = run.largest_gap_ms;
    runs.push_back(run);
    state.SetIterationTime(run.wall_ms / 1000.0);
  }
  report(state, runs);
  state.counters["first_sync_gap_ms"] = first_gap;
  state.SetLabel(with_window ? "window shown" : "no window");
}
BENCHMARK(BM_Sync1000Nodes)->Arg(1)->Arg(0)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

// The controller's latency test over loopback nodes that nobody accepts from; one refused node
// keeps the values apart, so that no one-by-one re-measurement follows.
void BM_LatencyTest(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool with_window = state.range(1) != 0;
  std::vector<std::unique_ptr<quorvane::testing::SilentListener>> listeners;
  for (int i = 0; i < 16; ++i) listeners.push_back(std::make_unique<quorvane::testing::SilentListener>(4096));
  std::vector<NodeRecord> nodes;
  for (int i = 1; i <= count; ++i) {
    NodeRecord node = quorvane::testing::test_node(i, "127.0.0.1");
    node.port = listeners[static_cast<std::size_t>(i) % listeners.size()]->port();
    nodes.push_back(node);
  }
  NodeRecord refused = quorvane::testing::test_node(count + 1, "127.0.0.1");
  refused.port = quorvane::testing::closed_loopback_port();
  nodes.push_back(refused);

  ControllerHarness h;
  h.set_nodes(nodes);
  std::unique_ptr<MainWindow> window;
  if (with_window) {
    window = std::make_unique<MainWindow>(h.controller.get());
    window->show();
    bench::spin_for(300ms);
  }
  std::vector<Run> runs;
  for (auto _ : state) {
    Run run = run_watched(h->test_latency());
    runs.push_back(run);
    state.SetIterationTime(run.wall_ms / 1000.0);
  }
  report(state, runs);
  state.SetLabel(with_window ? "window shown" : "no window");
}
BENCHMARK(BM_LatencyTest)
    ->Args({500, 1})
    ->Args({1000, 1})
    ->Args({1000, 0})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

QUORVANE_GUI_BENCHMARK_MAIN()
