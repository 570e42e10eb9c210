// Notifications through a desktop notification service on a private session bus.
#include "quorvane/platform/linux/dbus_notification_bus.h"
#include "quorvane/services/notification_service.h"
#include "support/fake_notification_server.h"
#include "support/log_capture.h"
#include "support/private_session_bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::testing::FakeNotificationServer;
using quorvane::testing::LogCapture;
using quorvane::testing::PrivateSessionBus;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

namespace {

// Messages are filtered by this logger name, so it has to match the one the service logs under.
const std::string kLogger = "quorvane.services.notification_service";
// Qt looks connections up by name. The fixture and the notification bus share this one so that
// messages go to the private bus and not to the desktop's own.
const QString kClient = "quorvane-notification-client";

}  // namespace

class NotificationOverDbus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running.
    if (!bus_.running()) GTEST_SKIP() << "dbus-daemon cannot be started";
    ASSERT_TRUE(bus_.connect(kClient).isConnected());
  }

  // Builds a new service and bus object per call, so two shows share nothing but the named
  // connection.
  NotificationService service() { return NotificationService(std::make_shared<platform::DbusNotificationBus>(kClient)); }

  PrivateSessionBus bus_;
};

TEST_F(NotificationOverDbus, EachShowIsOneNotifyCallWithThePlainTexts) {
  FakeNotificationServer server(bus_.address());
  ASSERT_TRUE(server.registered());
  LogCapture log;
  // The characters & and < must arrive as typed, without being escaped as markup.
  service().show("Quorvane", "Request limit reached & <syncing> again");
  service().show("", "");

  auto calls = server.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].app_name, "Quorvane.Desktop");
  EXPECT_EQ(calls[0].summary, "Quorvane");
  EXPECT_EQ(calls[0].body, "Request limit reached & <syncing> again");
  EXPECT_EQ(calls[0].replaces_id, 0u);  // a new notification each time
  // In the notification protocol -1 leaves the display time to the server.
  EXPECT_EQ(calls[0].expire_timeout, -1);
  EXPECT_THAT(calls[0].actions, IsEmpty());
  EXPECT_EQ(calls[1].summary, "");
  // Texts that cannot be shown go to the log, so an empty log confirms that both calls were
  // delivered.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(NotificationOverDbus, WithoutANotificationServiceTheTextsGoToTheLog) {
  LogCapture log;
  service().show("Quorvane", "Request limit reached");
  auto lines = log.messages(kLogger, "INFO");
  ASSERT_EQ(lines.size(), 1u);
  // The pattern has to match the whole line, including the bus error in brackets that names the
  // missing service.
  EXPECT_THAT(lines[0], MatchesRegex(R"(Toast fallback: Quorvane - Request limit reached \(.*org\.freedesktop\.Notifications.*\))"));
}

TEST(NotificationWithoutBus, AnUnreachableBusGoesToTheLog) {
  const QString name = "quorvane-unreachable-bus";
  // The socket path does not exist, so this needs no bus daemon and runs outside the fixture.
  ASSERT_FALSE(QDBusConnection::connectToBus("unix:path=/nonexistent/quorvane-test-bus", name).isConnected());
  LogCapture log;
  NotificationService(std::make_shared<platform::DbusNotificationBus>(name)).show("T", "M");
  // Connection names are shared by the whole process, so the failed one is dropped before the test
  // ends.
  QDBusConnection::disconnectFromBus(name);
  auto lines = log.messages(kLogger, "INFO");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(Toast fallback: T - M \(.+\))"));
}
