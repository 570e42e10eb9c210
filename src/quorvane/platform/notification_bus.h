#pragma once

// Short messages shown by the desktop's notification facility.

#include <memory>
#include <string>

namespace quorvane::platform {

class NotificationBus {
 public:
  virtual ~NotificationBus() = default;
  // Raises one notification under the application id `app_id`, each call a separate one.
  // The facility is reached on every call, not before. Throws with the reason when the
  // desktop cannot show it.
  virtual void notify(const std::string& app_id, const std::string& title, const std::string& message) = 0;
};

std::shared_ptr<NotificationBus> host_notification_bus();

}  // namespace quorvane::platform
