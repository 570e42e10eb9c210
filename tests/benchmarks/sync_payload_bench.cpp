// What a synchronisation spends on the node payload once it has arrived: RSA-OAEP decryption
// of its blocks, reading the JSON text and turning the items into node records.
#include "quorvane/services/node_parser.h"
#include "quorvane/services/payload_crypto.h"
#include "quorvane/util/json_reader.h"
#include "quorvane/util/json_writer.h"
#include "support/payload_sealing.h"
#include "support/service_standin.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// The benchmark names below spell out this count, so a change here must be carried into them.
constexpr int kNodes = 1000;

std::string node_list_text() {
  return quorvane::dump_json(quorvane::testing::generated_nodes(kNodes), quorvane::JsonStyle::Compact);
}

// Members initialise in declaration order, and sealed is made from both keys and text, so it must
// stay last.
struct Payload {
  quorvane::RsaKeyPair keys = quorvane::generate_rsa_keypair();
  std::string text = node_list_text();
  std::string sealed = quorvane::testing::encrypt_chunked_base64(keys.public_key_pem, text);
};

// Built on the first call and then shared by the benchmarks that use it. They fetch it before
// their loops, which keeps key generation and sealing out of the timings.
const Payload& payload() {
  static const Payload instance;
  return instance;
}

void BM_DecryptAndParse1000Nodes(benchmark::State& state) {
  const Payload& p = payload();
  for (auto _ : state) {
    std::string plain = quorvane::decrypt_chunked_base64(p.keys.private_key, p.sealed);
    auto nodes = quorvane::parse_node_payload(quorvane::util::parse_json_document(plain));
    benchmark::DoNotOptimize(nodes);
  }
  // Rounds up to whole blocks of 190 plaintext bytes: 380 bytes give 569 / 190 = 2, and 381 give
  // 570 / 190 = 3.
  state.counters["blocks"] = static_cast<double>((p.text.size() + 189) / 190);
  state.counters["plaintext_bytes"] = static_cast<double>(p.text.size());
}
BENCHMARK(BM_DecryptAndParse1000Nodes)->Unit(benchmark::kMillisecond);

// Works on the same sealed text as the combined benchmark, so the two times can be compared
// directly.
void BM_DecryptOnly1000Nodes(benchmark::State& state) {
  const Payload& p = payload();
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::decrypt_chunked_base64(p.keys.private_key, p.sealed));
}
BENCHMARK(BM_DecryptOnly1000Nodes)->Unit(benchmark::kMillisecond);

// Starts from the text as it was before sealing, so no decryption enters this figure.
void BM_ParseOnly1000Nodes(benchmark::State& state) {
  const Payload& p = payload();
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::parse_node_payload(quorvane::util::parse_json_document(p.text)));
}
BENCHMARK(BM_ParseOnly1000Nodes)->Unit(benchmark::kMillisecond);

void BM_GenerateKeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(quorvane::generate_rsa_keypair());
}
BENCHMARK(BM_GenerateKeyPair)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
