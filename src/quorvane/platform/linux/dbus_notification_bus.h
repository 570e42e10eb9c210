#pragma once

#include "quorvane/platform/notification_bus.h"

#include <QString>

namespace quorvane::platform {

// Notifications through the desktop's notification service on the session bus
// (org.freedesktop.Notifications).
class DbusNotificationBus : public NotificationBus {
 public:
  // `connection_name`: an open QDBusConnection to use; empty: the session bus.
  explicit DbusNotificationBus(QString connection_name = {});
  void notify(const std::string& app_id, const std::string& title, const std::string& message) override;

 private:
  QString connection_name_;
};

}  // namespace quorvane::platform
