#include "quorvane/platform/notification_bus.h"

#include "quorvane/platform/toast_document.h"

#include <winrt/Windows.Data.Xml.Dom.h>
#include <winrt/Windows.Foundation.h>
#include <winrt/Windows.UI.Notifications.h>

#include <stdexcept>

namespace quorvane::platform {

namespace {

// Windows toast notifications through C++/WinRT (MSVC builds). The toast classes are reached on
// each call, so a desktop without them fails that call only.
class ToastNotificationBus : public NotificationBus {
 public:
  void notify(const std::string& app_id, const std::string& title, const std::string& message) override {
    using winrt::Windows::Data::Xml::Dom::XmlDocument;
    using winrt::Windows::UI::Notifications::ToastNotification;
    using winrt::Windows::UI::Notifications::ToastNotificationManager;
    try {
      XmlDocument document;
      document.LoadXml(winrt::to_hstring(toast_document(title, message)));
      ToastNotification toast(document);
      ToastNotificationManager::CreateToastNotifier(winrt::to_hstring(app_id)).Show(toast);
    } catch (const winrt::hresult_error& error) {
      throw std::runtime_error(winrt::to_string(error.message()));
    }
  }
};

}  // namespace

std::shared_ptr<NotificationBus> host_notification_bus() { return std::make_shared<ToastNotificationBus>(); }

}  // namespace quorvane::platform
