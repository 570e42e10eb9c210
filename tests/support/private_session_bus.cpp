/*
 * Writes a bus configuration into a temporary folder, starts dbus-daemon on it and takes the bus
 * address from the first line the daemon prints. If a step fails, the address stays empty, which
 * is what running() reports. Connections are tracked by name so that the destructor can drop them
 * before it ends the daemon.
 */
#include "support/private_session_bus.h"

#include <QFile>

namespace quorvane::testing {

PrivateSessionBus::PrivateSessionBus() {
  QString config = folder_.filePath("bus.conf");
  QFile file(config);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(QString("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                     "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=%1</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                     "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                 .arg(folder_.path())
                 .toUtf8());
  // Closing flushes the configuration to disk before the daemon reads it.
  file.close();
  daemon_.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
  if (!daemon_.waitForStarted(5000)) return;
  // Waits for a whole line, since the address may come in parts; a silent five seconds or the
  // daemon's exit ends the wait.
  while (!daemon_.canReadLine() && daemon_.waitForReadyRead(5000)) {
  }
  address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
}

PrivateSessionBus::~PrivateSessionBus() {
  for (const auto& name : connections_) QDBusConnection::disconnectFromBus(name);
  if (daemon_.state() != QProcess::NotRunning) {
    daemon_.terminate();
    if (!daemon_.waitForFinished(5000)) {
      daemon_.kill();
      daemon_.waitForFinished(5000);
    }
  }
}

QDBusConnection PrivateSessionBus::connect(const QString& name) {
  // QtDBus keeps connections by name for the whole process, so a name left registered would
  // outlive this bus.
  connections_ << name;
  return QDBusConnection::connectToBus(address_, name);
}

}  // namespace quorvane::testing
