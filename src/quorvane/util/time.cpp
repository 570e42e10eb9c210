/*
 * Formats moments as dates and timestamps, converting them to the wanted time zone first.
 */
#include "quorvane/util/time.h"

#include "quorvane/constants.h"

namespace quorvane::util {

QDateTime system_now() { return QDateTime::currentDateTime(); }

std::string cst_date(const QDateTime& moment) {
  return moment.toTimeZone(CST).date().toString(Qt::ISODate).toStdString();
}

std::string iso_local_timestamp(const QDateTime& moment) {
  QDateTime local = moment.toLocalTime();
  QString text = local.toString("yyyy-MM-ddTHH:mm:ss");
  // Milliseconds are scaled to microseconds and zero-padded: 45 gives ".045000".
  if (int ms = local.time().msec(); ms != 0) text += QString(".%1").arg(ms * 1000, 6, 10, QChar('0'));
  int offset = local.offsetFromUtc();
  QChar sign = offset < 0 ? '-' : '+';
  // The sign is taken beforehand, so the divisions work on a positive number: -12600 gives
  // "-03:30".
  offset = std::abs(offset);
  text += QString("%1%2:%3").arg(sign).arg(offset / 3600, 2, 10, QChar('0')).arg(offset % 3600 / 60, 2, 10, QChar('0'));
  return text.toStdString();
}

}  // namespace quorvane::util
