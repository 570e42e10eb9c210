#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusConnection>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

namespace quorvane::testing {

// One Notify call as the desktop's notification service receives it.
struct NotifyCall {
  QString app_name;
  uint replaces_id = 0;
  QString app_icon;
  QString summary;
  QString body;
  QStringList actions;
  QVariantMap hints;
  int expire_timeout = 0;
};

// The recording behind the fake service, shared with its D-Bus adaptor.
struct NotifyJournal {
  std::mutex mutex;
  std::vector<NotifyCall> calls;
};

class NotificationsAdaptor : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  NotificationsAdaptor(QObject* parent, std::shared_ptr<NotifyJournal> journal);

 public slots:
  uint Notify(const QString& app_name, uint replaces_id, const QString& app_icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int expire_timeout);
  QStringList GetCapabilities();

 private:
  std::shared_ptr<NotifyJournal> journal_;
};

// A desktop notification service (org.freedesktop.Notifications) on a bus given by its
// address, answering on a thread of its own so that a caller blocked on the call is answered.
class FakeNotificationServer {
 public:
  explicit FakeNotificationServer(const QString& bus_address);
  ~FakeNotificationServer();
  FakeNotificationServer(const FakeNotificationServer&) = delete;
  FakeNotificationServer& operator=(const FakeNotificationServer&) = delete;

  bool registered() const { return registered_; }
  std::vector<NotifyCall> calls() const;

 private:
  std::shared_ptr<NotifyJournal> journal_ = std::make_shared<NotifyJournal>();
  QThread thread_;
  QObject* service_ = nullptr;
  bool registered_ = false;
};

}  // namespace quorvane::testing
