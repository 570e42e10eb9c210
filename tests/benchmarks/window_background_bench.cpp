// Work that runs while the user looks at the window: the start-up synchronisation after the
// cached nodes are shown, a forced synchronisation that brings the same nodes again, and the
// latency test of loopback nodes, with the window shown and without it, every node measured
// and in the latency cache as real use leaves it. Offscreen, or on a display with
// QT_QPA_PLATFORM=xcb under xvfb-run. max_gap_ms is the longest pause of the GUI thread during
// the work and the redraw it asks for.

#include "quorvane/async/run.h"
#include "quorvane/ui/main_window.h"
#include "gui_timing.h"
#include "measured_nodes.h"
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

std::unique_ptr<MainWindow> shown_window(AppController* controller) {
  auto window = std::make_unique<MainWindow>(controller);
  window->show();
  bench::spin_for(300ms);  // its first frame is no part of the work
  return window;
}

// Each work at 1,000 nodes with the window shown and without it, and at 10,000 with it; the
// second argument says whether the window is shown.
void with_and_without_window(benchmark::internal::Benchmark* b) {
  b->Args({1000, 1})->Args({1000, 0})->Args({10000, 1})->UseManualTime()->Unit(benchmark::kMillisecond);
}

// A controller that synchronised `count` nodes from the service stand-in (a process of its own,
// so that its encryption is not counted as the program's) and measured them all since.
struct SyncedController {
  explicit SyncedController(int count) : service(count), h(false, service.controller_options()) {
    if (!service.ready()) return;
    h->state.auto_test_latency_after_sync = false;
    async::run_until_complete(h->sync_now(true));
    bench::fill_latency_cache(*h.controller);
  }
  quorvane::testing::ServiceProcess service;
  ControllerHarness h;
};

// As the program starts on the day after a synchronisation: the cached nodes shown, then the
// start-up synchronisation brings the same nodes again.
void BM_StartupSync(benchmark::State& state) {
  const bool with_window = state.range(1) != 0;
  SyncedController synced(static_cast<int>(state.range(0)));
  if (!synced.service.ready()) {
    state.SkipWithError("the service stand-in did not start");
    return;
  }
  ControllerHarness& h = synced.h;
  h->state.sync_status.last_successful_sync_date = nullptr;  // yesterday's: the start synchronises
  h->state_store.save_state(h->state);
  std::vector<Run> runs;
  for (auto _ : state) {
    h.restart();
    if (!h->preload()) {
      state.SkipWithError("preload answered false");
      break;
    }
    std::unique_ptr<MainWindow> window;
    if (with_window) window = shown_window(h.controller.get());
    async::run_until_complete(h->load_cached_data());
    bench::spin_for(100ms);
    Run run = run_watched([](AppController& c) -> async::Task<void> { co_await c.initialize(); }(*h.controller));
    runs.push_back(run);
    state.SetIterationTime(run.wall_ms / 1000.0);
    window.reset();
  }
  report(state, runs);
  state.SetLabel(with_window ? "window shown" : "no window");
}
BENCHMARK(BM_StartupSync)->Apply(with_and_without_window)->Iterations(3);

// The user's forced synchronisation, bringing the nodes that the window shows already.
void BM_ForcedSync(benchmark::State& state) {
  const bool with_window = state.range(1) != 0;
  SyncedController synced(static_cast<int>(state.range(0)));
  if (!synced.service.ready()) {
    state.SkipWithError("the service stand-in did not start");
    return;
  }
  std::unique_ptr<MainWindow> window;
  if (with_window) window = shown_window(synced.h.controller.get());
  std::vector<Run> runs;
  for (auto _ : state) {
    Run run = run_watched(synced.h->sync_now(true));
    runs.push_back(run);
    state.SetIterationTime(run.wall_ms / 1000.0);
  }
  report(state, runs);
  state.SetLabel(with_window ? "window shown" : "no window");
}
BENCHMARK(BM_ForcedSync)->Apply(with_and_without_window)->Iterations(4);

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
  bench::fill_latency_cache(*h.controller);  // measured before
  std::unique_ptr<MainWindow> window;
  if (with_window) window = shown_window(h.controller.get());
  std::vector<Run> runs;
  for (auto _ : state) {
    Run run = run_watched(h->test_latency());
    runs.push_back(run);
    state.SetIterationTime(run.wall_ms / 1000.0);
  }
  report(state, runs);
  state.SetLabel(with_window ? "window shown" : "no window");
}
BENCHMARK(BM_LatencyTest)->Apply(with_and_without_window)->Iterations(3);

}  // namespace

QUORVANE_GUI_BENCHMARK_MAIN()
