// The suites run where nothing can leave the machine (scripts/offline.sh): a test that reaches
// past loopback or asks the resolver for a name fails at once instead of leaking. This checks
// that the place the suite runs in is such a place, and that loopback still serves.

#include "quorvane/util/text.h"
#include "support/loopback_listener.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

// The network interfaces of the namespace where this process's sockets are made, as the Linux
// kernel lists them. Under Wine the prefix's server makes the sockets and opens the files, so
// the table read through the Z: drive is the server's: the one that counts there.
std::vector<std::string> kernel_interfaces() {
#ifdef _WIN32
  std::ifstream table("Z:/proc/self/net/dev");
#else
  std::ifstream table("/proc/self/net/dev");
#endif
  std::vector<std::string> names;
  std::string line;
  for (int header = 0; header < 2 && std::getline(table, line); ++header) {
  }
  while (std::getline(table, line)) {
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      names.push_back(quorvane::util::strip(line.substr(0, colon)));
    }
  }
  return names;
}

TEST(NetworkIsolationTest, OnlyLoopbackAnswersAndNothingElseIsReached) {
  if (qEnvironmentVariableIntValue("QUORVANE_TESTS_OFFLINE") != 1) {
    GTEST_SKIP() << "not run through scripts/offline.sh";
  }
  ASSERT_EQ(kernel_interfaces(), std::vector<std::string>{"lo"});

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
