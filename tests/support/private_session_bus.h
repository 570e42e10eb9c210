#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace quorvane::testing {

// A D-Bus daemon of the test's own, listening on a socket in a temporary folder, with no
// service files (so that nothing is started on demand). Ended when the object goes.
class PrivateSessionBus {
 public:
  PrivateSessionBus();
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool running() const { return !address_.isEmpty(); }
  const QString& address() const { return address_; }

  // A connection to this bus under `name`; disconnected when the bus object goes.
  QDBusConnection connect(const QString& name);

 private:
  QTemporaryDir folder_;
  QProcess daemon_;
  QString address_;
  QStringList connections_;
};

}  // namespace quorvane::testing
