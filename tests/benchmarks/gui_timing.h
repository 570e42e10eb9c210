#pragma once

// What the user feels of the GUI thread in the benchmarks: the longest pause of its event loop,
// noted by a 1 ms timer as the longest interval between two of its ticks.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace quorvane::bench {

class GapMonitor {
 public:
  GapMonitor() {
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.setInterval(1);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
  }

  void start() {
    largest_ = 0;
    last_ = 0;
    clock_.start();
    timer_.start();
  }
  // The longest pause since start(), in milliseconds.
  double stop() {
    tick();
    timer_.stop();
    return static_cast<double>(largest_) / 1e6;
  }

 private:
  void tick() {
    const qint64 now = clock_.nsecsElapsed();
    largest_ = std::max(largest_, now - last_);
    last_ = now;
  }

  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 largest_ = 0;
};

inline double elapsed_ms(const QElapsedTimer& clock) { return static_cast<double>(clock.nsecsElapsed()) / 1e6; }

// Turns the event loop until `done` holds (ten minutes at most).
inline bool spin_until(const std::function<bool()>& done) {
  QDeadlineTimer deadline(std::chrono::minutes(10));
  while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  return done();
}

inline void spin_for(std::chrono::milliseconds duration) {
  QDeadlineTimer deadline(duration);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

struct Stall {
  double act_ms = 0;       // the act itself, from the event loop
  double largest_gap_ms = 0;  // the longest pause of the loop, the layout and painting that follow included
};

// Runs `act` from the event loop while the monitor runs, then lets the loop turn for `settle`
// more, so that what the act leaves for later (layout, painting, deferred deletions) counts too.
inline Stall measure_stall(const std::function<void()>& act,
                           std::chrono::milliseconds settle = std::chrono::milliseconds(150)) {
  GapMonitor monitor;
  Stall stall;
  bool done = false;
  spin_for(std::chrono::milliseconds(5));
  monitor.start();
  QTimer::singleShot(0, [&] {
    QElapsedTimer clock;
    clock.start();
    act();
    stall.act_ms = elapsed_ms(clock);
    done = true;
  });
  spin_until([&] { return done; });
  spin_for(settle);
  stall.largest_gap_ms = monitor.stop();
  return stall;
}

}  // namespace quorvane::bench
