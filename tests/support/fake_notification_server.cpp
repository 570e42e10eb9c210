/*
 * Serves desktop notifications on a given bus and journals each Notify call. The service object
 * belongs to a separate thread, and the journal's mutex guards the list between that thread and
 * the test reading it.
 */
#include "support/fake_notification_server.h"

namespace quorvane::testing {

namespace {
const QString kConnectionName = "quorvane-fake-notification-server";
}  // namespace

NotificationsAdaptor::NotificationsAdaptor(QObject* parent, std::shared_ptr<NotifyJournal> journal)
    : QDBusAbstractAdaptor(parent), journal_(std::move(journal)) {}

uint NotificationsAdaptor::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
                                  const QString& summary, const QString& body, const QStringList& actions,
                                  const QVariantMap& hints, int expire_timeout) {
  std::lock_guard lock(journal_->mutex);
  journal_->calls.push_back({app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout});
  // The id is the number of calls so far: 1 for the first, 2 for the second.
  return static_cast<uint>(journal_->calls.size());
}

QStringList NotificationsAdaptor::GetCapabilities() { return {"body"}; }

FakeNotificationServer::FakeNotificationServer(const QString& bus_address) {
  service_ = new QObject;
  // As a child of `service_`, the adaptor moves to the thread with it and is deleted with it.
  new NotificationsAdaptor(service_, journal_);
  service_->moveToThread(&thread_);
  thread_.start();
  QDBusConnection bus = QDBusConnection::connectToBus(bus_address, kConnectionName);
  registered_ = bus.isConnected() && bus.registerObject("/org/freedesktop/Notifications", service_) &&
                bus.registerService("org.freedesktop.Notifications");
}

FakeNotificationServer::~FakeNotificationServer() {
  QDBusConnection::disconnectFromBus(kConnectionName);
  thread_.quit();
  // The thread must have ended before `service_` is deleted from here, or a call could still be
  // running in it.
  thread_.wait();
  delete service_;
}

std::vector<NotifyCall> FakeNotificationServer::calls() const {
  std::lock_guard lock(journal_->mutex);
  return journal_->calls;
}

}  // namespace quorvane::testing
