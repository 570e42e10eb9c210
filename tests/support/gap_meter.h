#pragma once

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

namespace quorvane::testing {

// The largest pause between two ticks of a 1 ms timer on this thread while it lives.
class GapMeter {
 public:
  GapMeter() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      largest_ns_ = std::max(largest_ns_, clock_.nsecsElapsed());
      clock_.restart();
    });
    clock_.start();
    timer_.start();
  }
  double largest_ms() const { return static_cast<double>(largest_ns_) / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 largest_ns_ = 0;
};

}  // namespace quorvane::testing
