#pragma once

// wait_for and gather, with asyncio's semantics.

#include "quorvane/async/task.h"

#include <QTimer>

#include <chrono>
#include <memory>
#include <type_traits>
#include <vector>

namespace quorvane::async {

namespace detail {

// Waits for a child task, cancelling it when the time limit passes first; the child always
// finishes before the waiter resumes. A child still running when the waiter is destroyed dies
// with it.
class TimeoutWait : public HandleWait {
 public:
  TimeoutWait(std::shared_ptr<TaskCore> child, std::chrono::milliseconds limit)
      : HandleWait(std::move(child)), limit_(limit) {}
  ~TimeoutWait() override;

  bool await_ready() { return enter() || target_->done(); }
  void await_suspend(std::coroutine_handle<> h) { suspend(h); }
  void await_resume() const { throw_if_cancelled(); }
  bool on_cancel() override;

  bool timed_out() const { return timed_out_; }
  bool outer_cancelled() const { return outer_cancelled_; }

 protected:
  void start() override;
  void detach() noexcept override;

 private:
  std::chrono::milliseconds limit_;
  std::unique_ptr<QTimer> timer_;
  bool timed_out_ = false;
  bool outer_cancelled_ = false;
};

// Waits for a group of child tasks: resumes at the first failure, or when all have finished.
// Once cancelled it cancels every child and resumes only when all have finished.
class GatherWait : public WaitNode {
 public:
  explicit GatherWait(std::vector<std::shared_ptr<TaskCore>> children);
  ~GatherWait() override;

  bool await_ready() { return enter(); }
  void await_suspend(std::coroutine_handle<> h) { suspend(h); }
  void await_resume() const { throw_if_cancelled(); }
  bool on_cancel() override;

  bool outer_cancelled() const { return outer_cancelled_; }
  const std::exception_ptr& first_failure() const { return first_failure_; }

 protected:
  void start() override;
  void detach() noexcept override;

 private:
  void on_child_done(std::size_t index);

  std::vector<std::shared_ptr<TaskCore>> children_;
  std::vector<int> callbacks_;
  std::size_t remaining_ = 0;
  std::exception_ptr first_failure_;
  bool outer_cancelled_ = false;
};

}  // namespace detail

// Runs `task` as a child task with a time limit. When the limit passes, the child is
// cancelled and allowed to unwind, then TimeoutError is thrown. Cancelling the caller cancels
// the child, waits for it, and throws Cancelled.
template <typename T>
Task<T> wait_for(Task<T> task, std::chrono::milliseconds limit) {
  TaskHandle<T> child = spawn(std::move(task), "wait_for");
  detail::TimeoutWait wait(child.core(), limit);
  co_await wait;
  if (wait.outer_cancelled()) {
    child.core()->mark_retrieved();
    throw Cancelled{};
  }
  if (wait.timed_out() && child.cancelled()) throw TimeoutError();
  co_return child.result();
}

template <typename T>
using GatherResult = std::conditional_t<std::is_void_v<T>, void, std::vector<T>>;

// Runs the tasks as child tasks at once. The first failure ends the wait and is thrown while
// the others run on (their later failures count as received); cancelling the caller cancels
// every child. The results keep the order of the tasks.
template <typename T>
Task<GatherResult<T>> gather(std::vector<Task<T>> tasks) {
  std::vector<TaskHandle<T>> children;
  std::vector<std::shared_ptr<detail::TaskCore>> cores;
  children.reserve(tasks.size());
  for (auto& task : tasks) {
    children.push_back(spawn(std::move(task), "gather"));
    cores.push_back(children.back().core());
  }
  detail::GatherWait wait(std::move(cores));
  co_await wait;
  if (wait.outer_cancelled()) throw Cancelled{};
  if (wait.first_failure()) std::rethrow_exception(wait.first_failure());
  if constexpr (!std::is_void_v<T>) {
    std::vector<T> results;
    results.reserve(children.size());
    for (auto& child : children) results.push_back(child.result());
    co_return results;
  }
}

}  // namespace quorvane::async
