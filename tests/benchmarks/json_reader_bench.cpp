// Reading large node lists: the JSON document alone, the whole vault at start-up (key,
// AES-GCM, JSON), and the node records. Reading must stay linear: the time per node at 40,000
// nodes should match the time per node at 10,000 (more than a node list may hold, but an old
// vault or a hostile answer can).
#include "quorvane/services/node_parser.h"
#include "quorvane/services/state_store.h"
#include "quorvane/util/json_reader.h"
#include "quorvane/util/json_writer.h"
#include "support/benchmark_main.h"
#include "support/service_standin.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

// Seconds per node (shown with an SI prefix: "2.5u" is 2.5 microseconds).
void per_node(benchmark::State& state) {
  state.counters["per_node"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_ReadNodeListDocument(benchmark::State& state) {
  const std::string text = dump_json(testing::generated_nodes(static_cast<int>(state.range(0))), JsonStyle::Compact);
  for (auto _ : state) benchmark::DoNotOptimize(util::parse_json_document(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  per_node(state);
}
BENCHMARK(BM_ReadNodeListDocument)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// What start-up reads: the vault file, decrypted and parsed (its node list at any length).
void BM_LoadVault(benchmark::State& state) {
  QTemporaryDir dir;
  const fs::path root = dir.path().toStdString();
  StateStore store(build_paths(root / "install", root / "runtime"));
  NodeVault vault;
  vault.client_id = "windows-bench";
  const nlohmann::ordered_json nodes = testing::generated_nodes(static_cast<int>(state.range(0)));
  vault.nodes.assign(nodes.begin(), nodes.end());
  store.save_vault(vault);
  for (auto _ : state) {
    NodeVault loaded = store.load_vault();
    if (loaded.nodes.size() != vault.nodes.size()) {
      state.SkipWithError("the vault did not load");
      break;
    }
    benchmark::DoNotOptimize(loaded);
  }
  per_node(state);
}
BENCHMARK(BM_LoadVault)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Then the records of the nodes (links split, fingerprints), at the longest list accepted.
void BM_NodeRecords(benchmark::State& state) {
  const nlohmann::ordered_json nodes = testing::generated_nodes(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(parse_node_payload(nodes));
  per_node(state);
}
BENCHMARK(BM_NodeRecords)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

QUORVANE_BENCHMARK_MAIN()
