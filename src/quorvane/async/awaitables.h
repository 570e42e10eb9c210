#pragma once

// The leaf await points of the task layer: sleep, a future completed from any thread,
// work on a worker thread, a Qt signal and a finished QNetworkReply. Each is cancellable.

#include "quorvane/async/task.h"

#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>
#include <QTimer>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <type_traits>

namespace quorvane::async {

// ---- sleep ---------------------------------------------------------------------------------

class [[nodiscard]] SleepAwaiter : public detail::WaitNode {
 public:
  explicit SleepAwaiter(std::chrono::milliseconds delay) : delay_(delay) {}
  ~SleepAwaiter() override { detach(); }
  bool await_ready() { return enter(); }
  void await_suspend(std::coroutine_handle<> h) { suspend(h); }
  void await_resume() const { throw_if_cancelled(); }

 protected:
  void start() override;
  void detach() noexcept override;

 private:
  std::chrono::milliseconds delay_;
  std::unique_ptr<QTimer> timer_;
};

inline SleepAwaiter sleep(std::chrono::milliseconds delay) { return SleepAwaiter(delay); }

// A pause as a task, for services that take their pauses as a parameter (tests pass their own).
using Sleeper = std::function<Task<void>(std::chrono::milliseconds)>;
Task<void> sleep_for(std::chrono::milliseconds delay);

// ---- futures -------------------------------------------------------------------------------

namespace detail {

template <typename T>
struct FutureState : std::enable_shared_from_this<FutureState<T>> {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
  std::mutex mutex;
  bool done = false;
  std::optional<Stored> value;
  std::exception_ptr error;
  WaitNode* waiter = nullptr;  // loop thread only
  std::shared_ptr<LoopLink> link;
  std::function<void()> on_cancel;  // loop thread only

  void settle() {
    // Wake the waiter on the loop's thread; a waiter that is gone by then is not woken.
    link->post([self = this->shared_from_this()] {
      if (self->waiter) self->waiter->complete();
    });
  }
};

}  // namespace detail

// The setter side of a Future. Thread-safe; the first value or failure wins.
template <typename T>
class Completer {
 public:
  explicit Completer(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  template <typename... U>
  void set_value(U&&... value) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) return;
      state_->done = true;
      if constexpr (std::is_void_v<T>) {
        state_->value.emplace(true);
      } else {
        state_->value.emplace(std::forward<U>(value)...);
      }
    }
    state_->settle();
  }

  void set_exception(std::exception_ptr error) {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->done) return;
      state_->done = true;
      state_->error = std::move(error);
    }
    state_->settle();
  }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

// A value that arrives later, awaited by one task. When the awaiting task is cancelled it
// resumes at once with Cancelled and the future's on_cancel hook runs; a late value is dropped.
template <typename T>
class [[nodiscard]] Future {
 public:
  explicit Future(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}

  void on_cancel(std::function<void()> fn) { state_->on_cancel = std::move(fn); }

  class Awaiter : public detail::WaitNode {
   public:
    explicit Awaiter(std::shared_ptr<detail::FutureState<T>> state) : state_(std::move(state)) {}
    ~Awaiter() override { detach(); }
    bool await_ready() {
      if (enter()) return true;
      std::lock_guard lock(state_->mutex);
      return state_->done;
    }
    void await_suspend(std::coroutine_handle<> h) { suspend(h); }
    T await_resume() {
      throw_if_cancelled();
      std::lock_guard lock(state_->mutex);
      if (state_->error) std::rethrow_exception(state_->error);
      if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }
    bool on_cancel() override {
      if (state_->on_cancel) state_->on_cancel();
      return true;
    }

   protected:
    void start() override { state_->waiter = this; }
    void detach() noexcept override {
      if (state_->waiter == this) state_->waiter = nullptr;
    }

   private:
    std::shared_ptr<detail::FutureState<T>> state_;
  };

  Awaiter operator co_await() && { return Awaiter(state_); }
  Awaiter operator co_await() & { return Awaiter(state_); }

 private:
  std::shared_ptr<detail::FutureState<T>> state_;
};

template <typename T>
std::pair<Future<T>, Completer<T>> make_future() {
  auto state = std::make_shared<detail::FutureState<T>>();
  TaskLoop* loop = TaskLoop::current();
  if (!loop) throw std::logic_error("No task loop on this thread");
  state->link = loop->link();
  return {Future<T>(state), Completer<T>(state)};
}

// ---- worker threads ------------------------------------------------------------------------

// Runs `fn` on a thread of `pool`. A cancel resumes the awaiting task at once; the worker
// still runs to its end and its result is dropped. A pool of one thread runs its jobs in the
// order they were given.
template <typename F>
auto to_thread(QThreadPool& pool, F fn) -> Future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  auto [future, completer] = make_future<R>();
  auto job = std::make_shared<F>(std::move(fn));
  pool.start([job, completer]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        (*job)();
        completer.set_value();
      } else {
        completer.set_value((*job)());
      }
    } catch (...) {
      completer.set_exception(std::current_exception());
    }
  });
  return std::move(future);
}

// Runs `fn` on a worker thread of the loop, as above.
template <typename F>
auto to_thread(F fn) -> Future<std::invoke_result_t<F&>> {
  return to_thread(TaskLoop::current()->pool(), std::move(fn));
}

// ---- Qt signals ----------------------------------------------------------------------------

namespace detail {
template <typename... Args>
struct SignalValue {
  using type = std::tuple<Args...>;
};
template <>
struct SignalValue<> {
  using type = void;
};
template <typename A>
struct SignalValue<A> {
  using type = A;
};
}  // namespace detail

// Waits for the next emission of a signal; the value is the signal's argument (a tuple for
// several, nothing for none). A sender destroyed first fails the wait.
template <typename... Args>
class [[nodiscard]] SignalAwaiter : public detail::WaitNode {
 public:
  using Value = typename detail::SignalValue<std::decay_t<Args>...>::type;

  template <typename Sender, typename Signal>
  SignalAwaiter(Sender* sender, Signal signal) : sender_(sender) {
    connect_ = [this, sender, signal] {
      emitted_ = QObject::connect(sender, signal, [this](Args... args) { on_emit(args...); });
      destroyed_ = QObject::connect(sender, &QObject::destroyed, [this] {
        sender_lost_ = true;
        complete();
      });
    };
  }
  ~SignalAwaiter() override { detach(); }

  bool await_ready() { return enter(); }
  void await_suspend(std::coroutine_handle<> h) { suspend(h); }
  Value await_resume() {
    throw_if_cancelled();
    if (sender_lost_) throw std::runtime_error("The object was destroyed before it signalled");
    if constexpr (!std::is_void_v<Value>) return std::move(*value_);
  }

 protected:
  void start() override { connect_(); }
  void detach() noexcept override {
    QObject::disconnect(emitted_);
    QObject::disconnect(destroyed_);
  }

 private:
  void on_emit(Args... args) {
    if (!pending()) return;
    if constexpr (sizeof...(Args) == 1) {
      value_.emplace(args...);
    } else if constexpr (sizeof...(Args) > 1) {
      value_.emplace(args...);
    }
    detach();
    complete();
  }

  QPointer<QObject> sender_;
  std::function<void()> connect_;
  QMetaObject::Connection emitted_;
  QMetaObject::Connection destroyed_;
  bool sender_lost_ = false;
  std::optional<std::conditional_t<std::is_void_v<Value>, bool, Value>> value_;
};

template <typename Sender, typename Owner, typename... Args>
SignalAwaiter<Args...> signal(Sender* sender, void (Owner::*sig)(Args...)) {
  return SignalAwaiter<Args...>(sender, sig);
}

// ---- network replies -----------------------------------------------------------------------

// Waits until the reply has finished (or, for a streamed read, until it has data to read).
// A cancel aborts the reply. A reply deleted before it finished (its manager went away) fails
// the wait.
class [[nodiscard]] ReplyAwaiter : public detail::WaitNode {
 public:
  explicit ReplyAwaiter(QNetworkReply* reply, bool wake_on_data = false) : reply_(reply), wake_on_data_(wake_on_data) {}
  ~ReplyAwaiter() override { detach(); }
  bool await_ready();
  void await_suspend(std::coroutine_handle<> h) { suspend(h); }
  void await_resume() const;
  bool on_cancel() override;

 protected:
  void start() override;
  void detach() noexcept override;

 private:
  QPointer<QNetworkReply> reply_;
  bool wake_on_data_;
  QMetaObject::Connection finished_;
  QMetaObject::Connection ready_read_;
  QMetaObject::Connection destroyed_;
};

inline ReplyAwaiter finished(QNetworkReply* reply) { return ReplyAwaiter(reply); }
// Waits until the reply has unread data or has finished: one step of a streamed read.
inline ReplyAwaiter readable(QNetworkReply* reply) { return ReplyAwaiter(reply, true); }

}  // namespace quorvane::async
