#pragma once

// What the user feels of the GUI thread in the benchmarks: the longest pause of its event loop
// around an act (GapMeter), and turning the loop meanwhile.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QTimer>

#include "support/gap_meter.h"

#include <chrono>
#include <functional>

namespace quorvane::bench {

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
  Stall stall;
  bool done = false;
  spin_for(std::chrono::milliseconds(5));
  const testing::GapMeter meter;
  QTimer::singleShot(0, [&] {
    QElapsedTimer clock;
    clock.start();
    act();
    stall.act_ms = elapsed_ms(clock);
    done = true;
  });
  spin_until([&] { return done; });
  spin_for(settle);
  stall.largest_gap_ms = meter.largest_ms();
  return stall;
}

}  // namespace quorvane::bench
