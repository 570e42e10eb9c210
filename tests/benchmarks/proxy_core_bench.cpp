// Rendering a node's configuration, keeping the working copy in step, and the time from
// SingboxManager::start to readiness with the core stand-in.
#include "quorvane/async/run.h"
#include "quorvane/async/task_loop.h"
#include "quorvane/services/config_builder.h"
#include "quorvane/services/runtime_resources.h"
#include "quorvane/services/singbox_manager.h"

#include "support/benchmark_main.h"
#include "support/core_standin.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Only the index and the address vary between nodes: node(7) has the address node7.example.net,
// while the port, host, path and uuid stay the same.
quorvane::NodeRecord node(std::int64_t index) {
  quorvane::NodeRecord record;
  record.index = index;
  record.uuid = "0f8e6d2c-1b3a-4c5d-9e7f-a1b2c3d4e5f6";
  record.address = "node" + std::to_string(index) + ".example.net";
  record.port = 443;
  record.host = "cdn.example.net";
  record.path = "/ws?ed=2048";
  return record;
}

void BM_BuildPerNode(benchmark::State& state) {
  QTemporaryDir folder;
  // Constructed before the loop, so the timing covers build() and the making of its node argument,
  // but not the builder's own set-up.
  quorvane::ConfigBuilder builder(quorvane::build_paths(fs::path(QUORVANE_SOURCE_DIR) / "assets", folder.path().toStdString()));
  std::int64_t index = 0;
  // The index runs 1, 2, ... 499, 0 and then repeats, so successive builds get different nodes
  // from a set of 500.
  for (auto _ : state) benchmark::DoNotOptimize(builder.build(node(++index % 500), "rules", "tun"));
}
BENCHMARK(BM_BuildPerNode);

// ensure() with everything in step: the core's working copy is compared byte for byte.
void BM_EnsureInStep(benchmark::State& state) {
  QTemporaryDir folder;
  fs::path root = folder.path().toStdString();
  quorvane::RuntimeResourceManager resources(quorvane::build_paths(root / "install", root / "runtime"));
  for (auto name : {"geoip-cn.srs", "geosite-cn.srs", "ip.txt", "cfst"}) quorvane::testing::write_file(resources.paths.source_core_dir / name, name);
  // The argument is in MiB and the shift turns it into bytes: 40 << 20 is 41,943,040. The size
  // matters because the working copy is compared in full.
  quorvane::testing::write_file(resources.paths.source_core_dir / "sing-box", std::string(static_cast<std::size_t>(state.range(0)) << 20, 'x'));
  // This untimed call brings the working copy into step; without it the first timed iteration
  // would include that work.
  resources.ensure();
  for (auto _ : state) resources.ensure();
  state.SetLabel(std::to_string(state.range(0)) + " MiB core");
}
BENCHMARK(BM_EnsureInStep)->Arg(1)->Arg(40)->Unit(benchmark::kMillisecond);

void BM_StartToReady(benchmark::State& state) {
  quorvane::testing::CoreStandin core;
  core.script("print \\e[36mINFO\\e[0m sing-box started (0.01s)\nhang\n");
  quorvane::RuntimeResourceManager resources(core.paths());
  quorvane::SingboxManager::Timings timings;
  timings.stop_pause = std::chrono::milliseconds(0);
  quorvane::SingboxManager manager(resources, timings);
  std::string config = quorvane::ConfigBuilder(quorvane::build_paths(fs::path(QUORVANE_SOURCE_DIR) / "assets", core.paths().runtime_root))
                           .build(node(1), "rules", "proxy");
  for (auto _ : state) {
    auto began = std::chrono::steady_clock::now();
    quorvane::async::run_until_complete(manager.start(config));
    // The time is taken before stop_sync(), so stopping the core is not counted, yet each
    // iteration begins with the previous core stopped. Manual time is in seconds, whatever unit
    // the report uses.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    manager.stop_sync();
  }
}
BENCHMARK(BM_StartToReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

QUORVANE_BENCHMARK_MAIN()
