/*
 * Turns an optional latency into display text and a colour, ruling out a missing and then a
 * negative value before the rest is classified into a band.
 */
#include "quorvane/ui/widgets/latency_display.h"

#include "quorvane/services/latency_service.h"

namespace quorvane {

LatencyDisplay latency_display(std::optional<std::int64_t> latency_ms) {
  if (!latency_ms) return {QStringLiteral("--"), QStringLiteral("#7f8c8d")};
  if (*latency_ms < 0) return {QStringLiteral("-1"), QStringLiteral("#ff4d4f")};
  const std::string band = LatencyService::classify(*latency_ms);
  // Any band other than "green" or "orange" gets the same red as a failed measurement.
  const QString color = band == "green"    ? QStringLiteral("#2ecc71")
                        : band == "orange" ? QStringLiteral("#ff9f1a")
                                           : QStringLiteral("#ff4d4f");
  return {QString::number(*latency_ms) + QStringLiteral("ms"), color};
}

}  // namespace quorvane
