#include "quorvane/services/tcp_connect_timer.h"

#include "quorvane/async/task_loop.h"

#include <QNetworkProxy>
#include <QTcpSocket>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvane {

namespace {

// Probes started between two looks at the sockets: a probe whose connect completes at once is
// noticed after at most these few starts.
constexpr int STARTS_PER_TURN = 4;

using Clock = std::chrono::steady_clock;
using Completer = async::Completer<std::optional<double>>;

struct Probe {
  std::uint64_t id;
  QString host;
  quint16 port;
  std::chrono::milliseconds limit;
  Completer completer;
};

}  // namespace

// The probes handed over and not yet taken by the worker: many probes asked for in one turn of
// the caller's loop cost the worker one wake-up.
struct TcpConnectTimer::Inbox {
  std::mutex mutex;
  std::vector<Probe> probes;
};

class TcpConnectTimer::Worker : public QObject {
 public:
  Worker(std::shared_ptr<Inbox> inbox, std::shared_ptr<async::LoopLink> caller)
      : inbox_(std::move(inbox)), caller_(std::move(caller)) {
    pump_.setInterval(0);
    connect(&pump_, &QTimer::timeout, this, [this] { start_waiting(); });
    delivery_.setInterval(0);
    delivery_.setSingleShot(true);
    connect(&delivery_, &QTimer::timeout, this, [this] { deliver(); });
  }

  ~Worker() override {
    deliver();
    take_inbox();
    for (Probe& probe : waiting_) probe.completer.set_exception(stopped());
    for (auto& [id, running] : running_) running.completer.set_exception(stopped());
  }

  void take_inbox() {
    std::vector<Probe> arrived;
    {
      std::lock_guard lock(inbox_->mutex);
      arrived.swap(inbox_->probes);
    }
    for (Probe& probe : arrived) waiting_.push_back(std::move(probe));
    if (!waiting_.empty() && !pump_.isActive()) pump_.start();
  }

  void give_up(std::uint64_t id) {
    take_inbox();
    std::erase_if(waiting_, [id](const Probe& probe) { return probe.id == id; });
    auto found = running_.find(id);
    if (found == running_.end()) return;
    QTcpSocket* socket = found->second.socket;
    running_.erase(found);
    discard(socket);
  }

 private:
  struct Running {
    Completer completer;
    QTcpSocket* socket;
    QTimer* limit;
    Clock::time_point start;
    bool connected = false;
  };

  static std::exception_ptr stopped() {
    return std::make_exception_ptr(std::runtime_error("The latency probes were stopped"));
  }

  // The socket's signals may still be on their way: it goes on a later turn.
  static void discard(QTcpSocket* socket) {
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
  }

  void start_waiting() {
    for (int started = 0; started < STARTS_PER_TURN && !waiting_.empty(); ++started) {
      Probe probe = std::move(waiting_.front());
      waiting_.pop_front();
      start(std::move(probe));
    }
    if (waiting_.empty()) pump_.stop();
  }

  void start(Probe probe) {
    auto* socket = new QTcpSocket(this);
    socket->setProxy(QNetworkProxy::NoProxy);
    auto* limit = new QTimer(socket);
    limit->setSingleShot(true);
    limit->setTimerType(Qt::PreciseTimer);  // a coarse one may end the wait early
    const std::uint64_t id = probe.id;
    connect(socket, &QAbstractSocket::connected, this, [this, id, socket] {
      auto found = running_.find(id);
      if (found == running_.end()) return;
      // The limit is the lookup's and the connect's; the close is waited for.
      found->second.connected = true;
      found->second.limit->stop();
      socket->disconnectFromHost();
      if (socket->state() == QAbstractSocket::UnconnectedState) finish(id);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, id] { finish(id); });
    // Before the connect a failure; after it (the peer closing first), the end of the close.
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, id] { finish(id); });
    connect(limit, &QTimer::timeout, this, [this, id] { finish(id); });
    running_.emplace(id, Running{std::move(probe.completer), socket, limit, Clock::now()});
    limit->start(probe.limit);
    socket->connectToHost(probe.host, probe.port);
  }

  void finish(std::uint64_t id) {
    auto found = running_.find(id);
    if (found == running_.end()) return;
    const std::chrono::duration<double, std::milli> elapsed = Clock::now() - found->second.start;
    Running running = std::move(found->second);
    running_.erase(found);
    discard(running.socket);
    finished_.push_back({std::move(running.completer), running.connected ? std::optional<double>(elapsed.count()) : std::nullopt});
    if (!delivery_.isActive()) delivery_.start();
  }

  // The results of a turn go to the caller's loop together: every hand-over to another thread
  // may wait for a lock, and a wait here delays the probes under way.
  void deliver() {
    if (finished_.empty()) return;
    caller_->post([results = std::exchange(finished_, {})]() mutable {
      for (auto& [completer, value] : results) completer.set_value(value);
    });
  }

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<async::LoopLink> caller_;
  // Children, so that they move to the worker's thread with it.
  QTimer pump_{this};
  QTimer delivery_{this};
  std::vector<std::pair<Completer, std::optional<double>>> finished_;
  std::deque<Probe> waiting_;
  std::map<std::uint64_t, Running> running_;
};

TcpConnectTimer::TcpConnectTimer() : inbox_(std::make_shared<Inbox>()) {}

TcpConnectTimer::~TcpConnectTimer() {
  if (!worker_) return;
  thread_.quit();
  thread_.wait();
}

async::Future<std::optional<double>> TcpConnectTimer::time_connect(const QString& host, quint16 port,
                                                                  std::chrono::milliseconds limit) {
  if (!worker_) {
    worker_ = new Worker(inbox_, async::TaskLoop::current()->link());
    worker_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.setObjectName(QStringLiteral("latency probes"));
    thread_.start();
  }
  auto [future, completer] = async::make_future<std::optional<double>>();
  const std::uint64_t id = ++next_probe_;
  Worker* worker = worker_;
  // Runs on this object's thread, which also destroys it: a cancel after that finds no worker.
  future.on_cancel([worker, id, alive = std::weak_ptr<Inbox>(inbox_)] {
    if (alive.expired()) return;
    QMetaObject::invokeMethod(worker, [worker, id] { worker->give_up(id); });
  });
  bool wake = false;
  {
    std::lock_guard lock(inbox_->mutex);
    wake = inbox_->probes.empty();
    inbox_->probes.push_back(Probe{id, host, port, limit, std::move(completer)});
  }
  if (wake) QMetaObject::invokeMethod(worker, [worker] { worker->take_inbox(); });
  return std::move(future);
}

}  // namespace quorvane
