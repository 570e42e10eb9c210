#pragma once

// asyncio.Lock on the task layer: one holder at a time, the others wait in the order they came.
//
//   Lock::Held turn = co_await lock.acquire();   // released when `turn` goes away
//
// A waiter that is cancelled leaves the queue; one cancelled just after it was handed the lock
// passes it on to the next. Loop thread only.

#include "quorvane/async/task.h"

#include <deque>

namespace quorvane::async {

class Lock {
 public:
  // The lock, held until this is destroyed or moved from.
  class [[nodiscard]] Held {
   public:
    Held() = default;
    explicit Held(Lock* lock) : lock_(lock) {}
    Held(Held&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Held& operator=(Held&& other) noexcept;
    ~Held() { release(); }
    // Gives the lock up before the end of the scope.
    void release() noexcept;
    explicit operator bool() const noexcept { return lock_ != nullptr; }

   private:
    Lock* lock_ = nullptr;
  };

  class [[nodiscard]] Acquire : public detail::WaitNode {
   public:
    explicit Acquire(Lock& lock) : lock_(lock) {}
    ~Acquire() override;
    bool await_ready();
    void await_suspend(std::coroutine_handle<> h) { suspend(h); }
    Held await_resume();

   protected:
    void start() override { lock_.waiters_.push_back(this); }
    void detach() noexcept override;

   private:
    friend class Lock;
    Lock& lock_;
    bool granted_ = false;  // handed the lock, not yet passed to a Held
  };

  Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  Acquire acquire() { return Acquire(*this); }
  bool locked() const { return locked_; }

 private:
  // Hands the lock to the first waiter, or frees it.
  void release() noexcept;

  bool locked_ = false;
  std::deque<Acquire*> waiters_;
};

}  // namespace quorvane::async
