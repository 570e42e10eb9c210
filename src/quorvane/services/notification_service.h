#pragma once

// Short messages to the user through the desktop's notifications; written to the log when the
// desktop cannot show them. Nothing comes back to the caller.

#include "quorvane/platform/notification_bus.h"

#include <memory>
#include <string>

namespace quorvane {

class NotificationService {
 public:
  // The application id every notification is raised under.
  static constexpr const char* APP_ID = "Quorvane.Desktop";

  NotificationService();  // the host's notification facility
  explicit NotificationService(std::shared_ptr<platform::NotificationBus> bus);

  // Raises one notification; never throws. Each call tries the desktop afresh and, when it
  // fails, logs the texts at INFO instead.
  void show(const std::string& title, const std::string& message) const;

  std::shared_ptr<platform::NotificationBus> bus;
};

}  // namespace quorvane
