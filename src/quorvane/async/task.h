#pragma once

// Coroutine tasks with asyncio's semantics on the Qt event loop.
//
//   Task<T> f();            lazy; `co_await f()` runs it inline in the awaiting task
//   spawn(f(), "name")      a task of its own; its first step is posted to the loop
//   handle.cancel()         a request: Cancelled is thrown at the task's current await point
//
// Every await point registers itself with its task (a WaitNode), so a cancel can reach the
// innermost await of any chain of inline tasks.

#include "quorvane/async/errors.h"
#include "quorvane/async/task_loop.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace quorvane::async {

template <typename T = void>
class Task;
template <typename T = void>
class TaskHandle;
class TaskRef;

namespace detail {

class TaskCore;

struct PromiseBase {
  TaskCore* core = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr error;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      PromiseBase& p = h.promise();
      if (p.continuation) return p.continuation;
      finish_root(p);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  static void finish_root(PromiseBase& p) noexcept;
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
  // A handle may be asked for its result more than once: copy when the type allows it.
  T result_for_handle() {
    if constexpr (std::is_copy_constructible_v<T>) {
      return *value;
    } else {
      return std::move(*value);
    }
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

class WaitNode;

// The shared control block of one spawned task.
class TaskCore : public std::enable_shared_from_this<TaskCore> {
 public:
  TaskCore(TaskLoop* loop, std::string name, std::coroutine_handle<> root, PromiseBase* promise);
  ~TaskCore();
  TaskCore(const TaskCore&) = delete;
  TaskCore& operator=(const TaskCore&) = delete;

  // Life cycle, all on the loop's thread.
  void schedule_start();
  bool request_cancel();
  void destroy();
  void on_root_finished() noexcept;

  // Await points.
  void suspend_on(WaitNode* node, std::coroutine_handle<> continuation);
  void post_resume(std::uint64_t wait_id);
  void leave(WaitNode* node) noexcept;
  bool consume_cancel() noexcept;

  // Results.
  std::exception_ptr take_error();  // marks the outcome as received
  void mark_retrieved() noexcept { retrieved_ = true; }
  int add_done_callback(std::function<void()> fn);
  void remove_done_callback(int id) noexcept;

  std::uint64_t id() const { return id_; }
  const std::string& name() const { return name_; }
  bool done() const { return finished_; }
  bool cancelled() const { return finished_ && cancelled_; }
  bool failed() const { return finished_ && !cancelled_ && error_ != nullptr; }
  PromiseBase* promise() const { return promise_; }
  TaskLoop* loop() const { return loop_; }

 private:
  void start();
  void resume(std::coroutine_handle<> h);
  void deliver_cancel(std::uint64_t wait_id);
  void finish(std::exception_ptr error, bool cancelled);
  void run_done_callbacks();
  void destroy_frame() noexcept;

  TaskLoop* loop_;
  std::shared_ptr<LoopLink> link_;
  std::uint64_t id_;
  std::string name_;
  std::coroutine_handle<> root_;
  PromiseBase* promise_;
  WaitNode* waiting_ = nullptr;
  std::uint64_t wait_id_ = 0;
  bool started_ = false;
  bool running_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  bool cancel_requested_ = false;
  bool abandoned_ = false;
  bool retrieved_ = false;
  std::exception_ptr error_;
  int next_callback_id_ = 0;
  std::vector<std::pair<int, std::function<void()>>> callbacks_;

  friend class quorvane::async::TaskLoop;
};

// One await point of a task. A leaf awaiter derives from it, starts its source in start(),
// calls complete() when the source is done, and stops the source in detach().
class WaitNode {
 public:
  WaitNode() = default;
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode();

  enum class Outcome { Pending, Ready, Cancelled };

  // For the awaiter protocol.
  bool enter();  // true when the await must not suspend (a cancel is pending)
  void suspend(std::coroutine_handle<> h);
  void throw_if_cancelled() const;

  // For the source.
  void complete();
  bool pending() const { return outcome_ == Outcome::Pending && core_ != nullptr; }
  TaskCore* core() const { return core_; }

  // A cancel reached this await point. Return true to resume the task at once with Cancelled
  // (the node is detached first); false when the cancel was forwarded and the node will
  // complete later with the forwarded outcome.
  virtual bool on_cancel() { return true; }

 protected:
  virtual void start() {}
  virtual void detach() noexcept {}

 private:
  friend class TaskCore;
  TaskCore* core_ = nullptr;
  std::coroutine_handle<> continuation_;
  std::uint64_t wait_id_ = 0;
  Outcome outcome_ = Outcome::Pending;
};

TaskCore* running_core() noexcept;

template <typename T>
std::shared_ptr<TaskCore> make_core(TaskLoop* loop, std::string name, Task<T>&& task);

}  // namespace detail

// A lazy coroutine. Awaiting it runs it inline in the awaiting task.
template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using value_type = T;

  Task() = default;
  explicit Task(std::coroutine_handle<promise_type> h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }

  struct Awaiter {
    std::coroutine_handle<promise_type> h;
    bool await_ready() const noexcept { return false; }
    template <typename P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      h.promise().core = parent.promise().core;
      h.promise().continuation = parent;
      return h;
    }
    T await_resume() { return h.promise().take(); }
  };
  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }

  std::coroutine_handle<promise_type> release() noexcept { return std::exchange(h_, {}); }

 private:
  void reset() noexcept {
    if (h_) std::exchange(h_, {}).destroy();
  }
  std::coroutine_handle<promise_type> h_;
};

namespace detail {
template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

template <typename T>
std::shared_ptr<TaskCore> make_core(TaskLoop* loop, std::string name, Task<T>&& task) {
  auto h = task.release();
  auto core = std::make_shared<TaskCore>(loop, std::move(name), h, &h.promise());
  h.promise().core = core.get();
  return core;
}

// Awaits another spawned task; a cancel of the awaiting task is forwarded to it.
class HandleWait : public WaitNode {
 public:
  explicit HandleWait(std::shared_ptr<TaskCore> target) : target_(std::move(target)) {}
  ~HandleWait() override { detach(); }
  bool on_cancel() override {
    target_->request_cancel();
    return false;
  }

 protected:
  void start() override {
    callback_ = target_->add_done_callback([this] { complete(); });
  }
  void detach() noexcept override {
    if (callback_ >= 0) target_->remove_done_callback(std::exchange(callback_, -1));
  }
  std::shared_ptr<TaskCore> target_;

 private:
  int callback_ = -1;
};
}  // namespace detail

// An untyped handle of a spawned task: identity, cancel, done, callbacks.
class TaskRef {
 public:
  TaskRef() = default;
  explicit TaskRef(std::shared_ptr<detail::TaskCore> core) : core_(std::move(core)) {}

  explicit operator bool() const noexcept { return static_cast<bool>(core_); }
  bool operator==(const TaskRef& other) const noexcept { return core_ == other.core_; }

  // A request; returns false when the task has already finished.
  bool cancel() const { return core_ && core_->request_cancel(); }
  bool done() const { return core_ && core_->done(); }
  bool cancelled() const { return core_ && core_->cancelled(); }
  std::uint64_t id() const { return core_ ? core_->id() : 0; }
  std::string name() const { return core_ ? core_->name() : std::string(); }

  // Runs `fn` on the loop after the task has finished (at once-posted when it already has).
  int add_done_callback(std::function<void()> fn) const { return core_->add_done_callback(std::move(fn)); }
  void remove_done_callback(int id) const { core_->remove_done_callback(id); }

  // The failure the task ended with (null when it succeeded); counts as received.
  // Throws Cancelled for a cancelled task, std::logic_error for an unfinished one.
  std::exception_ptr exception() const;

  // Destroys the task's frame now (its RAII guards run); nothing of it resumes afterwards.
  // For owners that die while their tasks still run.
  void destroy() const {
    if (core_) core_->destroy();
  }

  const std::shared_ptr<detail::TaskCore>& core() const { return core_; }

 protected:
  std::shared_ptr<detail::TaskCore> core_;
};

template <typename T>
class TaskHandle : public TaskRef {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskCore> core) : TaskRef(std::move(core)) {}

  // The task's value; rethrows its failure (or Cancelled). Only for a finished task.
  T result() const;

  struct Awaiter : detail::HandleWait {
    using detail::HandleWait::HandleWait;
    bool await_ready() { return enter() || target_->done(); }
    void await_suspend(std::coroutine_handle<> h) { suspend(h); }
    T await_resume() {
      throw_if_cancelled();
      return TaskHandle<T>(target_).result();
    }
  };
  Awaiter operator co_await() const { return Awaiter(core_); }
};

template <typename T>
T TaskHandle<T>::result() const {
  std::exception_ptr error = core_->take_error();
  if (error) std::rethrow_exception(error);
  return static_cast<detail::Promise<T>*>(core_->promise())->result_for_handle();
}

template <>
inline void TaskHandle<void>::result() const {
  std::exception_ptr error = core_->take_error();
  if (error) std::rethrow_exception(error);
}

// Starts `task` as a task of its own on the current loop; its first step runs on a later
// turn of the loop, never inside the caller.
template <typename T>
TaskHandle<T> spawn(Task<T> task, std::string name = {}) {
  auto core = detail::make_core(TaskLoop::current(), std::move(name), std::move(task));
  core->schedule_start();
  return TaskHandle<T>(std::move(core));
}

// The running task, or an empty reference outside of any task.
TaskRef current_task();

}  // namespace quorvane::async
