/*
 * Hands each message to a notification bus and writes it to the log when the bus throws.
 */
#include "quorvane/services/notification_service.h"

#include "quorvane/logging_utils.h"

#include <exception>

namespace quorvane {

namespace {
const Logger logger = get_logger("quorvane.services.notification_service");
}  // namespace

NotificationService::NotificationService() : NotificationService(platform::host_notification_bus()) {}

// Inside the initialiser `bus` is the parameter, which hides the member, so the shared pointer is
// moved rather than copied.
NotificationService::NotificationService(std::shared_ptr<platform::NotificationBus> bus) : bus(std::move(bus)) {}

void NotificationService::show(const std::string& title, const std::string& message) const {
  try {
    bus->notify(APP_ID, title, message);
  } catch (const std::exception& error) {
    logger.info("Toast fallback: %s - %s (%s)", title, message, error.what());
  }
}

}  // namespace quorvane
