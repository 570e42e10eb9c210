#pragma once

#include <QDateTime>

#include <chrono>
#include <functional>
#include <string>

namespace quorvane::util {

// The current moment; services take one so that tests can set the time.
using Clock = std::function<QDateTime()>;
QDateTime system_now();

// The calendar date of `moment` in UTC+8, as YYYY-MM-DD.
std::string cst_date(const QDateTime& moment);

// `moment` in local time with its UTC offset, ISO 8601 extended form; a six-digit fraction
// only when the sub-second part is not zero ("2024-05-01T09:30:05+08:00").
std::string iso_local_timestamp(const QDateTime& moment);

// The whole milliseconds from now until `deadline`, rounded up; zero or less once it has passed.
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

}  // namespace quorvane::util
