// The window with many nodes, each measured and in the latency cache as real use leaves them:
// building and showing it, a new node list, a refresh with nothing changed, a click on a card, a
// language switch (and the first switch to each script, in a process of its own), scrolling
// through the grid, and the heap the window spends per node. Offscreen like the window tests,
// or on a display with QT_QPA_PLATFORM=xcb under xvfb-run. Each act runs from the event loop;
// act_ms is the act itself, max_gap_ms the longest pause of the GUI thread around it (the
// layout and painting that follow included).

#include "quorvane/ui/main_window.h"
#include "gui_timing.h"
#include "measured_nodes.h"
#include "support/benchmark_main.h"
#include "support/controller_harness.h"

#include <QScrollBar>

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace quorvane;
using namespace std::chrono_literals;
using quorvane::bench::measure_stall;
using quorvane::bench::Stall;
using quorvane::testing::ControllerHarness;

namespace {

std::vector<NodeRecord> many_nodes(int count, const std::string& series = "a") {
  return bench::measured_nodes(count, series);
}

struct Figures {
  double act_total = 0;
  double gap_largest = 0;
  int count = 0;

  void add(const Stall& stall, benchmark::State& state) {
    act_total += stall.act_ms;
    gap_largest = std::max(gap_largest, stall.largest_gap_ms);
    ++count;
    state.SetIterationTime(stall.act_ms / 1000.0);
  }
  void report(benchmark::State& state) const {
    state.counters["act_ms"] = count ? act_total / count : 0;
    state.counters["max_gap_ms"] = gap_largest;
  }
};

// A controller holding `count` nodes and its window, shown and settled.
struct ShownWindow {
  explicit ShownWindow(int count) {
    h.set_nodes(many_nodes(count));
    bench::fill_latency_cache(*h.controller);
    window = std::make_unique<MainWindow>(h.controller.get());
    window->show();
    bench::spin_for(300ms);
  }
  ControllerHarness h;
  std::unique_ptr<MainWindow> window;
};

void BM_WindowBuildAndShow(benchmark::State& state) {
  ControllerHarness h;
  h.set_nodes(many_nodes(static_cast<int>(state.range(0))));
  Figures figures;
  for (auto _ : state) {
    std::unique_ptr<MainWindow> window;
    figures.add(measure_stall([&] {
                  window = std::make_unique<MainWindow>(h.controller.get());
                  window->show();
                }),
                state);
    window.reset();
    bench::spin_for(50ms);
  }
  figures.report(state);
}

void BM_NewNodeList(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ShownWindow shown(count);
  const std::array<std::vector<NodeRecord>, 2> lists{many_nodes(count, "b"), many_nodes(count, "a")};
  Figures figures;
  std::size_t next = 0;
  for (auto _ : state) {
    figures.add(measure_stall([&] {
                  shown.h->nodes = lists[next++ % 2];
                  emit shown.h->nodes_changed();
                }),
                state);
  }
  figures.report(state);
}

void BM_RefreshNothingChanged(benchmark::State& state) {
  ShownWindow shown(static_cast<int>(state.range(0)));
  Figures figures;
  for (auto _ : state) figures.add(measure_stall([&] { emit shown.h->nodes_changed(); }), state);
  figures.report(state);
}

// As a synchronisation that brought the same nodes announces them: nodes, then state.
void BM_RefreshAfterSyncSameNodes(benchmark::State& state) {
  ShownWindow shown(static_cast<int>(state.range(0)));
  Figures figures;
  for (auto _ : state) {
    figures.add(measure_stall([&] {
                  emit shown.h->nodes_changed();
                  emit shown.h->state_changed();
                }),
                state);
  }
  figures.report(state);
}

// The click's road through the controller: select, save, announce, redraw.
void BM_CardClick(benchmark::State& state) {
  ShownWindow shown(static_cast<int>(state.range(0)));
  Figures figures;
  int next = 0;
  for (auto _ : state) {
    const QString fingerprint = QString::fromStdString(shown.h->nodes[static_cast<std::size_t>(next++ % 4)].fingerprint);
    figures.add(measure_stall([&] { shown.window->_node_clicked(fingerprint); }), state);
  }
  figures.report(state);
}

// After one switch to each language: the first use of a script loads its fonts, once per process.
// Whether a script other than the Latin one was shown in this process: its fonts are loaded then.
bool scripts_shown = false;

void BM_LanguageSwitch(benchmark::State& state) {
  scripts_shown = true;
  ShownWindow shown(static_cast<int>(state.range(0)));
  for (const char* language : {"zh-CN", "fa", "en"}) shown.h->set_language(language);
  bench::spin_for(100ms);
  Figures figures;
  int next = 0;
  for (auto _ : state) {
    const std::string language = next++ % 2 ? "en" : "zh-CN";
    figures.add(measure_stall([&] { shown.h->set_language(language); }), state);
  }
  figures.report(state);
}

// The first switch to each script in this process, which loads its fonts: run it alone
// (--benchmark_filter=BM_FirstSwitchToScript/<nodes>$), in a process of its own.
void BM_FirstSwitchToScript(benchmark::State& state) {
  if (std::exchange(scripts_shown, true)) {
    state.SkipWithError("fonts are loaded already: run this case alone");
    return;
  }
  ShownWindow shown(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const char* language : {"zh-CN", "fa", "en"}) {
      const Stall stall = measure_stall([&] { shown.h->set_language(language); });
      state.counters[std::string("gap_ms_to_") + language] = stall.largest_gap_ms;
    }
  }
}

// Down the whole list a wheel step (three rows' worth) at a time, and back to the top.
void BM_ScrollThroughGrid(benchmark::State& state) {
  ShownWindow shown(static_cast<int>(state.range(0)));
  QScrollBar* bar = shown.window->scroll_area->verticalScrollBar();
  Figures figures;
  double step_largest = 0;
  int steps = 0;
  for (auto _ : state) {
    const int step = std::max(1, (bar->maximum() - bar->minimum()) / 150);
    for (int value = bar->minimum(); value <= bar->maximum() + step; value += step) {
      const int target = std::min(value, bar->maximum());
      const Stall stall = measure_stall([&] { bar->setValue(target); }, 5ms);
      step_largest = std::max(step_largest, stall.largest_gap_ms);
      ++steps;
    }
    figures.add(measure_stall([&] { bar->setValue(bar->minimum()); }), state);
  }
  figures.report(state);
  state.counters["steps"] = steps;
  state.counters["max_step_gap_ms"] = step_largest;
}

#if defined(__GLIBC__)
std::size_t heap_in_use() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

// The heap a shown window holds beyond the same window with no node: per node, and per card
// with as many nodes as the window has cards (each node with its card, the node's entry
// included).
void BM_HeapPerNode(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  ControllerHarness h;
  int cards = 0;
  auto held_by_window = [&](int nodes) {
    h.set_nodes(many_nodes(nodes));
    const std::size_t before = heap_in_use();
    auto window = std::make_unique<MainWindow>(h.controller.get());
    window->show();
    bench::spin_for(300ms);
    const std::size_t after = heap_in_use();
    cards = static_cast<int>(window->findChildren<NodeCard*>().size());
    window.reset();
    bench::spin_for(50ms);
    return static_cast<double>(after) - static_cast<double>(before);
  };
  held_by_window(count);  // fonts, glyph and style caches come once per process
  double per_node = 0, per_card = 0;
  int shown = 0;
  for (auto _ : state) {
    const double held = held_by_window(count);
    shown = cards;
    per_node = (held - held_by_window(0)) / count;
    per_card = (held_by_window(shown) - held_by_window(0)) / shown;
  }
  state.counters["heap_per_node_KB"] = per_node / 1024.0;
  state.counters["card_widgets"] = shown;
  state.counters["heap_per_card_KB"] = per_card / 1024.0;
}
BENCHMARK(BM_HeapPerNode)->Arg(100)->Arg(1000)->Iterations(1);
#endif

void sizes(benchmark::internal::Benchmark* bench) {
  bench->UseManualTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_WindowBuildAndShow)->Apply(sizes)->Arg(0)->Arg(100)->Arg(1000)->Iterations(3);
BENCHMARK(BM_WindowBuildAndShow)->Apply(sizes)->Arg(10000)->Iterations(1);
BENCHMARK(BM_NewNodeList)->Apply(sizes)->Arg(100)->Arg(1000)->Iterations(4);
BENCHMARK(BM_NewNodeList)->Apply(sizes)->Arg(10000)->Iterations(2);
BENCHMARK(BM_RefreshNothingChanged)->Apply(sizes)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5);
BENCHMARK(BM_RefreshAfterSyncSameNodes)->Apply(sizes)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5);
BENCHMARK(BM_CardClick)->Apply(sizes)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5);
BENCHMARK(BM_LanguageSwitch)->Apply(sizes)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(4);
BENCHMARK(BM_FirstSwitchToScript)->Apply(sizes)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(1);
BENCHMARK(BM_ScrollThroughGrid)->Apply(sizes)->Arg(1000)->Arg(10000)->Iterations(1);

}  // namespace

QUORVANE_GUI_BENCHMARK_MAIN()
