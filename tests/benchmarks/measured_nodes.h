#pragma once

// Nodes as real use leaves them: fingerprints of a node's full length (SHA-256 hex), every node
// measured, and the latency cache of the state holding each node's value.

#include "quorvane/controller.h"
#include "support/controller_harness.h"

#include <QCryptographicHash>

#include <array>
#include <string>
#include <vector>

namespace quorvane::bench {

// `count` nodes of a dozen countries; `series` makes the fingerprints of another list.
inline std::vector<NodeRecord> measured_nodes(int count, const std::string& series = "a") {
  static const std::array<const char*, 12> countries{"JP", "SG", "US", "DE", "HK", "GB", "NL", "KR", "FR", "CA", "TW", "AU"};
  std::vector<NodeRecord> nodes;
  nodes.reserve(static_cast<std::size_t>(count));
  for (int i = 1; i <= count; ++i) {
    NodeRecord node = quorvane::testing::test_node(
        i, "node" + std::to_string(i) + ".example.net", countries[static_cast<std::size_t>(i) % countries.size()]);
    node.fingerprint = QCryptographicHash::hash(QByteArray::fromStdString(series + "-" + std::to_string(i)),
                                                QCryptographicHash::Sha256)
                           .toHex()
                           .toStdString();
    node.latency_ms = 40 + i % 900;
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Every node of the controller measured, its value in the state's latency cache.
inline void fill_latency_cache(AppController& controller) {
  TextMap<std::int64_t> cache;
  for (NodeRecord& node : controller.nodes) {
    if (!node.latency_ms) node.latency_ms = 40 + static_cast<std::int64_t>(cache.size()) % 900;
    cache[node.fingerprint] = *node.latency_ms;
  }
  controller.state.node_latency_cache = std::move(cache);
}

}  // namespace quorvane::bench
