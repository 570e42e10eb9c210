/*
 * Arms a timer or signal connections that complete the wait, and disarms them when it ends or its
 * awaiter goes away.
 */
#include "quorvane/async/awaitables.h"

namespace quorvane::async {

void SleepAwaiter::start() {
  timer_ = std::make_unique<QTimer>();
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { complete(); });
  timer_->start(delay_);
}

void SleepAwaiter::detach() noexcept {
  if (timer_) timer_->stop();
}

Task<void> sleep_for(std::chrono::milliseconds delay) { co_await sleep(delay); }

bool ReplyAwaiter::await_ready() {
  if (enter()) return true;
  // A finished reply does not signal again, so suspending on one would never wake.
  return !reply_ || reply_->isFinished() || (wake_on_data_ && reply_->bytesAvailable() > 0);
}

void ReplyAwaiter::start() {
  finished_ = QObject::connect(reply_, &QNetworkReply::finished, [this] { complete(); });
  if (wake_on_data_) ready_read_ = QObject::connect(reply_, &QIODevice::readyRead, [this] { complete(); });
  destroyed_ = QObject::connect(reply_, &QObject::destroyed, [this] { complete(); });
}

void ReplyAwaiter::detach() noexcept {
  QObject::disconnect(finished_);
  QObject::disconnect(ready_read_);
  QObject::disconnect(destroyed_);
}

bool ReplyAwaiter::on_cancel() {
  // Disconnected first, because abort() emits finished and would otherwise complete this wait from
  // inside the cancel.
  detach();
  if (reply_ && !reply_->isFinished()) reply_->abort();
  return true;
}

void ReplyAwaiter::await_resume() const {
  throw_if_cancelled();
  // The QPointer is null once the reply is deleted, so a wake through destroyed ends here.
  if (!reply_) throw std::runtime_error("The network reply was deleted before it finished");
}

}  // namespace quorvane::async
