// The suites run where nothing can leave the machine (scripts/offline.sh): a test that reaches
// past loopback or asks the resolver for a name fails at once instead of leaking. This checks
// that the place the suite runs in is such a place, and that loopback still serves.

#include "support/event_loop.h"
#include "support/loopback_listener.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QTcpSocket>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

TEST(NetworkIsolationTest, OnlyLoopbackAnswersAndNothingElseIsReached) {
  if (qEnvironmentVariableIntValue("QUORVANE_TESTS_OFFLINE") != 1) {
    GTEST_SKIP() << "not run through scripts/offline.sh";
  }
  for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
    ASSERT_TRUE(interface.flags().testFlag(QNetworkInterface::IsLoopBack)) << interface.name().toStdString();
  }

  // Past this point no packet can leave: an address outside and a built-in name both fail.
  QTcpSocket outward;
  outward.connectToHost(QHostAddress("192.0.2.1"), 443);
  EXPECT_FALSE(outward.waitForConnected(60000));
  EXPECT_NE(outward.error(), QAbstractSocket::SocketTimeoutError) << "refused at once, not left waiting";
  const QHostInfo name = QHostInfo::fromName("update.quorvane.invalid");
  EXPECT_NE(name.error(), QHostInfo::NoError);
  EXPECT_TRUE(name.addresses().isEmpty());

  quorvane::testing::LoopbackListener listener;
  QTcpSocket inward;
  inward.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(listener.port()));
  EXPECT_TRUE(inward.waitForConnected(60000)) << inward.errorString().toStdString();
}

}  // namespace
