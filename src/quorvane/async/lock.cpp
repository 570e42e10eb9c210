#include "quorvane/async/lock.h"

#include <algorithm>

namespace quorvane::async {

Lock::Held& Lock::Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    release();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void Lock::Held::release() noexcept {
  if (Lock* lock = std::exchange(lock_, nullptr)) lock->release();
}

Lock::Acquire::~Acquire() {
  detach();
  // Handed the lock but never resumed (its task was destroyed): pass it on.
  if (std::exchange(granted_, false)) lock_.release();
}

bool Lock::Acquire::await_ready() {
  if (enter()) return true;  // a cancel is pending: no turn is taken
  // Nobody holds it and nobody came earlier.
  if (lock_.locked_ || !lock_.waiters_.empty()) return false;
  lock_.locked_ = true;
  granted_ = true;
  return true;
}

Lock::Held Lock::Acquire::await_resume() {
  const bool granted = std::exchange(granted_, false);
  try {
    throw_if_cancelled();
  } catch (...) {
    // A cancel that came with the lock, before this task resumed: the lock goes to the next.
    if (granted) lock_.release();
    throw;
  }
  return Held(&lock_);
}

void Lock::Acquire::detach() noexcept {
  auto found = std::find(lock_.waiters_.begin(), lock_.waiters_.end(), this);
  if (found != lock_.waiters_.end()) lock_.waiters_.erase(found);
}

void Lock::release() noexcept {
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter, so that no newcomer takes its turn.
  Acquire* next = waiters_.front();
  waiters_.pop_front();
  next->granted_ = true;
  next->complete();
}

}  // namespace quorvane::async
