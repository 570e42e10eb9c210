#include "quorvane/platform/linux/dbus_notification_bus.h"

#include "quorvane/util/qt_text.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

#include <stdexcept>

namespace quorvane::platform {

namespace {
// The call waits on the GUI thread: a service that does not answer soon counts as none.
constexpr int kCallTimeoutMs = 3000;
}  // namespace

DbusNotificationBus::DbusNotificationBus(QString connection_name) : connection_name_(std::move(connection_name)) {}

void DbusNotificationBus::notify(const std::string& app_id, const std::string& title, const std::string& message) {
  QDBusConnection bus = connection_name_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(connection_name_);
  if (!bus.isConnected()) {
    QString reason = bus.lastError().message();
    throw std::runtime_error(reason.isEmpty() ? "No session bus" : util::str(reason));
  }
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  // app_name, replaces_id (0: a new notification), app_icon, summary, body, actions, hints,
  // expire_timeout (-1: the server's default).
  call << util::qstr(app_id) << 0u << QString() << util::qstr(title) << util::qstr(message) << QStringList()
       << QVariantMap() << -1;
  QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage) throw std::runtime_error(util::str(reply.errorMessage()));
}

std::shared_ptr<NotificationBus> host_notification_bus() { return std::make_shared<DbusNotificationBus>(); }

}  // namespace quorvane::platform
