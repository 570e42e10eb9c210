#pragma once

// TCP latency of the nodes: how long opening and closing a plain TCP connection to each node
// takes, in whole milliseconds (at least 1), or -1 when the node could not be reached. The
// probes are timed on a thread of their own (TcpConnectTimer): started all at once from the
// event loop, each still measures its own connect, and the loop stays free for the window.

#include "quorvane/async/awaitables.h"
#include "quorvane/async/task.h"
#include "quorvane/constants.h"
#include "quorvane/models.h"
#include "quorvane/services/tcp_connect_timer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

class LatencyService {
 public:
  using AddressResolver = std::function<std::string(const NodeRecord&)>;

  // The limit of one probe's lookup and connect, and the pauses between the probes of a
  // re-measurement, can be given (tests keep them short or record them).
  explicit LatencyService(std::chrono::milliseconds timeout = std::chrono::seconds(LATENCY_TIMEOUT_SECONDS),
                          async::Sleeper sleeper = async::sleep_for);
  virtual ~LatencyService() = default;

  // One probe of `node` at `target_address` (the node's own address when none or empty),
  // without any proxy. Every failure to look up or connect, the time-out included, is -1.
  // Every probe of test_all goes through here.
  virtual async::Task<std::int64_t> test_node(NodeRecord node, std::optional<std::string> target_address = std::nullopt);

  // Probes every node at once and maps each fingerprint to its value, in node order. When
  // at least two nodes all gave the same value, which tells them apart poorly, each is
  // measured again, one after the other, as the mean of two more probes.
  async::Task<TextMap<std::int64_t>> test_all(std::vector<NodeRecord> nodes, AddressResolver address_resolver = {});

  // "green" up to LATENCY_GREEN_MAX, "orange" up to LATENCY_ORANGE_MAX, "red" above and for
  // failures.
  static std::string classify(std::int64_t latency_ms);

  // Milliseconds as reported: rounded half to even, at least 1.
  static std::int64_t reported_milliseconds(double elapsed_ms);

 private:
  async::Task<std::int64_t> remeasure(NodeRecord node, std::string target_address);

  std::chrono::milliseconds timeout_;
  async::Sleeper sleeper_;
  TcpConnectTimer connect_timer_;
};

}  // namespace quorvane
