#pragma once

#include "quorvane/platform/notification_bus.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace quorvane::testing {

// Records the notifications raised; fails every one when given a text.
class FakeNotificationBus : public platform::NotificationBus {
 public:
  struct Notification {
    std::string app_id;
    std::string title;
    std::string message;
  };
  std::string failure;
  std::vector<Notification> raised;

  void notify(const std::string& app_id, const std::string& title, const std::string& message) override {
    if (!failure.empty()) throw std::runtime_error(failure);
    raised.push_back({app_id, title, message});
  }
};

}  // namespace quorvane::testing
