/*
 * Measures how long it takes to open and close a direct TCP connection to a node, using coroutines
 * over Qt sockets. A batch starts one probe per node and waits for them together; only when two or
 * more nodes all succeed with the same value does it measure them again one by one. A failed
 * connection travels as -1 rather than as an exception, and since a measured time is reported as
 * at least 1, the sign alone tells success from failure.
 */
#include "quorvane/services/latency_service.h"

#include "quorvane/async/combinators.h"
#include "quorvane/util/qt_text.h"
#include "quorvane/util/text.h"

#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

using async::Task;
using namespace std::chrono_literals;

constexpr auto kPauseBetweenProbes = 50ms;
constexpr auto kPauseBetweenNodes = 30ms;

// Opens a connection; true once connected, false when the lookup or the connect failed. A peer
// that accepts and closes at once may have taken the socket back to unconnected before this
// task resumes (Windows reports both in one turn of the loop): it was connected all the same.
Task<bool> open_connection(QTcpSocket* socket, QString host, quint16 port) {
  bool connected = false;
  QObject watch;  // ends the connection below together with this frame
  QObject::connect(socket, &QAbstractSocket::connected, &watch, [&connected] { connected = true; });
  socket->connectToHost(host, port);
  while (!connected) {
    // connectToHost takes the socket out of this state, so finding it here again without the flag
    // set means that the attempt has failed.
    if (socket->state() == QAbstractSocket::UnconnectedState) co_return false;
    co_await async::signal(socket, &QAbstractSocket::stateChanged);
  }
  co_return true;
}

}  // namespace

LatencyService::LatencyService(std::chrono::milliseconds timeout, async::Sleeper sleeper)
    : timeout_(timeout), sleeper_(std::move(sleeper)) {}

// 2.5 gives 2 and 3.5 gives 4, while 0.3 rounds to 0 and is raised to 1.
std::int64_t LatencyService::reported_milliseconds(double elapsed_ms) {
  // nearbyint rounds in the default floating-point mode: to nearest, a half to the even side.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::nearbyint(elapsed_ms)));
}

Task<std::int64_t> LatencyService::test_node(NodeRecord node, std::optional<std::string> target_address) {
  std::string address = util::strip(target_address && !target_address->empty() ? *target_address : node.address);
  if (address.empty()) co_return -1;
  // Has to come before the cast to quint16 below, which would turn 65537 into port 1.
  if (node.port < 0 || node.port > 65535) co_return -1;

  // The clock starts before the name lookup and stops after the close, so both are part of the
  // value.
  auto start = std::chrono::steady_clock::now();
  QTcpSocket socket;
  // Otherwise an application-wide proxy could be used, and the time would be that of reaching the
  // proxy.
  socket.setProxy(QNetworkProxy::NoProxy);
  bool opened = false;
  try {
    opened = co_await async::wait_for(open_connection(&socket, util::qstr(address), static_cast<quint16>(node.port)),
                                      timeout_);
  } catch (const std::exception&) {
    opened = false;  // the time-out
  }
  if (!opened) co_return -1;

  socket.disconnectFromHost();
  // If the peer has closed the connection already, the socket is unconnected and there is nothing
  // to wait for.
  while (socket.state() != QAbstractSocket::UnconnectedState) {
    co_await async::signal(&socket, &QAbstractSocket::stateChanged);
  }
  std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  co_return reported_milliseconds(elapsed.count());
}

Task<std::int64_t> LatencyService::remeasure(NodeRecord node, std::string target_address) {
  std::int64_t first = co_await test_node(node, target_address);
  co_await sleeper_(kPauseBetweenProbes);
  std::int64_t second = co_await test_node(node, target_address);
  std::vector<std::int64_t> good;
  for (std::int64_t value : {first, second}) {
    if (value >= 0) good.push_back(value);
  }
  // One good probe is enough: 12 and -1 give 12. Two are averaged and rounded half to even, so 12
  // and 13 give 12.5 and are reported as 12.
  if (good.empty()) co_return -1;
  double sum = 0;
  for (std::int64_t value : good) sum += static_cast<double>(value);
  co_return reported_milliseconds(sum / static_cast<double>(good.size()));
}

Task<TextMap<std::int64_t>> LatencyService::test_all(std::vector<NodeRecord> nodes, AddressResolver address_resolver) {
  std::vector<std::string> targets;
  targets.reserve(nodes.size());
  // The resolver is asked once per node, so a second measurement goes to the same target as the
  // first.
  for (const auto& node : nodes) targets.push_back(address_resolver ? address_resolver(node) : node.address);

  std::vector<Task<std::int64_t>> probes;
  probes.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) probes.push_back(test_node(nodes[i], targets[i]));
  std::vector<std::int64_t> values = co_await async::gather(std::move(probes));

  // Looks for two neighbours that differ; 20, 20, 20 has none and counts as equal. So does a list
  // of one or none, hence the size check below.
  bool all_equal = std::adjacent_find(values.begin(), values.end(), std::not_equal_to<>()) == values.end();
  bool none_failed = std::all_of(values.begin(), values.end(), [](std::int64_t v) { return v >= 0; });
  if (values.size() >= 2 && none_failed && all_equal) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      values[i] = co_await remeasure(nodes[i], targets[i]);
      if (i + 1 < nodes.size()) co_await sleeper_(kPauseBetweenNodes);
    }
  }

  TextMap<std::int64_t> result;
  // Nodes with the same fingerprint share one entry, which holds the value of the last of them.
  for (std::size_t i = 0; i < nodes.size(); ++i) result[nodes[i].fingerprint] = values[i];
  co_return result;
}

std::string LatencyService::classify(std::int64_t latency_ms) {
  // Has to be tested first, since -1 would otherwise pass as a very low latency.
  if (latency_ms < 0) return "red";
  if (latency_ms <= LATENCY_GREEN_MAX) return "green";
  if (latency_ms <= LATENCY_ORANGE_MAX) return "orange";
  return "red";
}

}  // namespace quorvane
