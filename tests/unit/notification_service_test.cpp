/*
 * Runs the notification service against a fake bus that records what is raised or refuses it, and
 * checks the toast XML builder on its own. Each service test shares the bus with the service and
 * starts the log capture before any call, so both the recorded notifications and the log lines can
 * be read afterwards. The document tests compare exact text for plain input; for awkward input
 * they read the document back through an XML reader.
 */
#include "quorvane/platform/toast_document.h"
#include "quorvane/services/notification_service.h"
#include "support/fake_notification_bus.h"
#include "support/log_capture.h"

#include <QXmlStreamReader>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::FakeNotificationBus;
using quorvane::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const std::string kLogger = "quorvane.services.notification_service";

// The texts of the document's text elements, as an XML reader sees them; empty when the
// document is not well-formed.
std::vector<std::string> toast_texts(const std::string& document) {
  QXmlStreamReader reader(QByteArray::fromStdString(document));
  std::vector<std::string> texts;
  while (!reader.atEnd()) {
    reader.readNext();
    // readElementText also consumes the end tag, so the loop goes on behind the element.
    if (reader.isStartElement() && reader.name() == QLatin1String("text")) {
      texts.push_back(reader.readElementText().toStdString());
    }
  }
  // An error can surface after some texts were collected, so the whole list is dropped; a matching
  // prefix of a broken document must not pass.
  return reader.hasError() ? std::vector<std::string>{} : texts;
}

}  // namespace

TEST(NotificationService, RaisesEachNotificationUnderTheApplicationId) {
  LogCapture log;
  auto bus = std::make_shared<FakeNotificationBus>();
  NotificationService service(bus);
  service.show("Quorvane", "Request limit reached");
  service.show("Quorvane", "Request limit reached");
  service.show("", "");
  // Stops the test before raised[0] is read from an empty list. Three entries also show that
  // neither the repeated notification nor the empty one is dropped.
  ASSERT_EQ(bus->raised.size(), 3u);
  EXPECT_EQ(std::string(NotificationService::APP_ID), "Quorvane.Desktop");
  for (const auto& notification : bus->raised) EXPECT_EQ(notification.app_id, "Quorvane.Desktop");
  EXPECT_EQ(bus->raised[0].title, "Quorvane");
  EXPECT_EQ(bus->raised[0].message, "Request limit reached");
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(NotificationService, WhenTheDesktopCannotShowItEachCallWritesOneInfoLine) {
  LogCapture log;
  auto bus = std::make_shared<FakeNotificationBus>();
  bus->failure = "The name org.freedesktop.Notifications was not provided by any .service files";
  NotificationService service(bus);
  EXPECT_NO_THROW(service.show("Quorvane", "Limit & <reached>"));
  EXPECT_NO_THROW(service.show("T", "M"));
  // The log line is plain text, so the ampersand and angle brackets stay unescaped, unlike in the
  // toast document.
  EXPECT_THAT(log.messages(kLogger, "INFO"),
              ElementsAre("Toast fallback: Quorvane - Limit & <reached> (The name org.freedesktop.Notifications was not "
                          "provided by any .service files)",
                          "Toast fallback: T - M (The name org.freedesktop.Notifications was not provided by any "
                          ".service files)"));
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(ToastDocument, HoldsTitleThenMessageInTheToastSchema) {
  EXPECT_EQ(platform::toast_document("Quorvane", "Request limit reached"),
            "<toast><visual><binding template='ToastGeneric'><text>Quorvane</text><text>Request limit reached</text>"
            "</binding></visual></toast>");
  EXPECT_EQ(platform::toast_document("", ""),
            "<toast><visual><binding template='ToastGeneric'><text></text><text></text></binding></visual></toast>");
}

TEST(ToastDocument, AnyTextGivesAWellFormedDocumentThatShowsItAsWritten) {
  // Pasted in raw, the second title would close its element early, and its message would come back
  // as "& stays literal" unless its ampersand were escaped too.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a < b", "Tom & Jerry"},
      {"</text></binding><evil/>", "&amp; stays literal"},
      {R"(quote " and ' apostrophe)", "> greater"},
      {"流量已达上限", "محدودیت درخواست"},
  };
  for (const auto& [title, message] : cases) {
    EXPECT_THAT(toast_texts(platform::toast_document(title, message)), ElementsAre(title, message)) << title;
  }
}
