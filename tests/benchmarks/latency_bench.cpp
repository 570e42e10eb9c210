// All nodes are probed at once: measuring many loopback targets should take about as long as
// the slowest single probe, each value should be what that probe alone would report, and the
// thread of the event loop should stay free meanwhile.

#include "quorvane/async/run.h"
#include "quorvane/async/task_loop.h"
#include "quorvane/services/latency_service.h"
#include "gui_timing.h"
#include "support/benchmark_main.h"
#include "support/loopback_listener.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace quorvane;
using quorvane::testing::closed_loopback_port;
using quorvane::testing::LoopbackListener;
using quorvane::testing::SilentListener;

namespace {

// `targets` loopback nodes spread over `listeners`, and one refused node so that
// the values never all agree and no sequential re-measurement runs.
template <typename Listeners>
std::vector<NodeRecord> loopback_nodes(int targets, const Listeners& listeners) {
  std::vector<NodeRecord> nodes;
  for (int i = 0; i <= targets; ++i) {
    NodeRecord node;
    node.fingerprint = i < targets ? "node-" + std::to_string(i) : "refused";
    node.address = "127.0.0.1";
    node.port = i < targets ? listeners[static_cast<std::size_t>(i) % listeners.size()]->port() : closed_loopback_port();
    nodes.push_back(node);
  }
  return nodes;
}

void BM_TestAllLoopback(benchmark::State& state) {
  std::vector<std::unique_ptr<LoopbackListener>> listeners;
  for (int i = 0; i < 4; ++i) listeners.push_back(std::make_unique<LoopbackListener>());
  const std::vector<NodeRecord> nodes = loopback_nodes(static_cast<int>(state.range(0)), listeners);

  LatencyService service;
  double slowest_total = 0, wall_total = 0;
  for (auto _ : state) {
    QElapsedTimer clock;
    clock.start();
    TextMap<std::int64_t> values = async::run_until_complete(service.test_all(nodes));
    double wall = static_cast<double>(clock.nsecsElapsed()) / 1e6;
    std::int64_t slowest = 0;
    for (const auto& [fingerprint, value] : values) slowest = std::max(slowest, value);
    if (values.size() != nodes.size() || values.at("refused") != -1 || slowest < 1) {
      state.SkipWithError("unexpected measurement");
      break;
    }
    slowest_total += static_cast<double>(slowest);
    wall_total += wall;
    state.SetIterationTime(wall / 1000.0);
    QCoreApplication::processEvents();  // the listeners drop what they accepted
  }
  double n = static_cast<double>(state.iterations());
  state.counters["slowest_probe_ms"] = slowest_total / n;
  state.counters["wall_ms"] = wall_total / n;
  state.counters["margin_ms"] = (wall_total - slowest_total) / n;
}
BENCHMARK(BM_TestAllLoopback)->Arg(1)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Each value of a measurement of many loopback targets against what one probe alone reports
// (the median of 15 probes made one after the other): the largest difference, the 99th
// percentile of the differences and the share within 2 ms, and the longest pause of the event
// loop's thread. Nobody accepts the connections, so the loop does nothing but the measurement.
void BM_LatencyAccuracy(benchmark::State& state) {
  std::vector<std::unique_ptr<SilentListener>> listeners;
  for (int i = 0; i < 16; ++i) listeners.push_back(std::make_unique<SilentListener>(4096));
  const std::vector<NodeRecord> nodes = loopback_nodes(static_cast<int>(state.range(0)), listeners);

  LatencyService service;
  std::vector<std::int64_t> alone;
  for (int i = 0; i < 15; ++i) alone.push_back(async::run_until_complete(service.test_node(nodes[static_cast<std::size_t>(i)])));
  std::nth_element(alone.begin(), alone.begin() + 7, alone.end());
  const std::int64_t isolated = alone[7];

  std::vector<double> errors;
  double gap_largest = 0, wall_total = 0;
  for (auto _ : state) {
    QCoreApplication::processEvents();
    const quorvane::testing::GapMeter meter;
    QElapsedTimer clock;
    clock.start();
    auto handle = async::spawn(service.test_all(nodes));
    bench::spin_until([&] { return handle.done(); });
    const double wall = bench::elapsed_ms(clock);
    gap_largest = std::max(gap_largest, meter.largest_ms());
    TextMap<std::int64_t> values = handle.result();
    for (const auto& [fingerprint, value] : values) {
      if (fingerprint != "refused") errors.push_back(std::abs(static_cast<double>(value - isolated)));
    }
    wall_total += wall;
    state.SetIterationTime(wall / 1000.0);
  }
  std::sort(errors.begin(), errors.end());
  const auto within = std::count_if(errors.begin(), errors.end(), [](double error) { return error <= 2; });
  state.counters["isolated_probe_ms"] = static_cast<double>(isolated);
  state.counters["p99_error_ms"] = errors[errors.size() * 99 / 100];
  state.counters["max_error_ms"] = errors.back();
  state.counters["within_2ms_pct"] = 100.0 * static_cast<double>(within) / static_cast<double>(errors.size());
  state.counters["max_gap_ms"] = gap_largest;
  state.counters["wall_ms"] = wall_total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LatencyAccuracy)->Arg(500)->Arg(1000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

QUORVANE_BENCHMARK_MAIN()
