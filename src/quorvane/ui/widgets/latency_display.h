#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace quorvane {

// How a node's latency is shown, the same in the node cards and the window's summary card:
// "--" when never measured, "-1" for a failed measurement, else "<n>ms" coloured by its band.
struct LatencyDisplay {
  QString text;
  QString color;

  bool operator==(const LatencyDisplay&) const = default;
};

LatencyDisplay latency_display(std::optional<std::int64_t> latency_ms);

}  // namespace quorvane
