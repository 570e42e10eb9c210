#pragma once

#include <QDateTime>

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

}  // namespace quorvane::util
