#include "quorvane/platform/notification_bus.h"

#include <stdexcept>

namespace quorvane::platform {

namespace {

// Toasts are a Windows Runtime facility, reached through C++/WinRT, which only MSVC ships; a
// MinGW build says so, and the notification service writes the message to the log instead.
class NoToastNotificationBus : public NotificationBus {
 public:
  void notify(const std::string&, const std::string&, const std::string&) override {
    throw std::runtime_error("toast notifications need C++/WinRT, which this MinGW build lacks");
  }
};

}  // namespace

std::shared_ptr<NotificationBus> host_notification_bus() { return std::make_shared<NoToastNotificationBus>(); }

}  // namespace quorvane::platform
