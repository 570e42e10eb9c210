// All nodes are probed at once: measuring many loopback targets should take about as long as
// the slowest single probe. Reports the wall time of test_all and the slowest probe's value.

#include "quorvane/async/run.h"
#include "quorvane/async/task_loop.h"
#include "quorvane/services/latency_service.h"
#include "support/benchmark_main.h"
#include "support/loopback_listener.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

using namespace quorvane;
using quorvane::testing::closed_loopback_port;
using quorvane::testing::LoopbackListener;

namespace {

// `targets` loopback nodes spread over a few listeners, and one refused node so that the
// values never all agree and no sequential re-measurement runs.
void BM_TestAllLoopback(benchmark::State& state) {
  const int targets = static_cast<int>(state.range(0));
  std::array<LoopbackListener, 4> listeners;
  std::vector<NodeRecord> nodes;
  for (int i = 0; i < targets; ++i) {
    NodeRecord node;
    node.fingerprint = "node-" + std::to_string(i);
    node.address = "127.0.0.1";
    node.port = listeners[static_cast<std::size_t>(i) % listeners.size()].port();
    nodes.push_back(node);
  }
  NodeRecord refused;
  refused.fingerprint = "refused";
  refused.address = "127.0.0.1";
  refused.port = closed_loopback_port();
  nodes.push_back(refused);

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

}  // namespace

QUORVANE_BENCHMARK_MAIN()
