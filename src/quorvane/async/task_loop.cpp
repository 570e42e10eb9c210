/*
 * Queues closures on the Qt event loop and co-owns the unfinished tasks until they are released.
 * Closing stops queued work and destroys the frames of live tasks, while a shared LoopLink lets
 * other threads post without holding a pointer to the loop.
 */
#include "quorvane/async/task_loop.h"

#include "quorvane/async/task.h"

#include <QMetaObject>

#include <iostream>
#include <vector>

namespace quorvane::async {

namespace {
thread_local TaskLoop* current_loop = nullptr;
}

void LoopLink::post(std::function<void()> fn) {
  std::lock_guard lock(mutex_);
  // Posting happens under the lock, so the destructor, which needs the same mutex to clear loop_,
  // cannot get ahead of a post in progress.
  if (loop_) loop_->post(std::move(fn));
}

TaskLoop::TaskLoop(QObject* parent) : QObject(parent), link_(std::make_shared<LoopLink>()) {
  link_->loop_ = this;
  // Loops nest: with A created before B, destroying B makes A current again.
  previous_ = std::exchange(current_loop, this);
  // Blocking work (child processes, pipes, file copies) waits on these threads; a few dozen
  // may wait at once without starving the others.
  pool_.setMaxThreadCount(64);
}

TaskLoop::~TaskLoop() {
  {
    std::lock_guard lock(link_->mutex_);
    // Cut before waiting for the pool, so workers that finish meanwhile post nothing.
    link_->loop_ = nullptr;
  }
  close();
  pool_.waitForDone();
  auto live = std::move(live_);
  live_.clear();
  live.clear();
  if (current_loop == this) current_loop = previous_;
}

TaskLoop* TaskLoop::current() { return current_loop; }

void TaskLoop::set_exception_handler(FailureHandler handler) { handler_ = std::move(handler); }

void TaskLoop::call_exception_handler(const FailureContext& context) {
  try {
    if (handler_) {
      handler_(*this, context);
      return;
    }
  } catch (...) {
    std::cerr << "The task loop's failure handler failed\n";
  }
  std::cerr << "Task loop: " << (context.message.empty() ? "unknown" : context.message) << '\n';
}

void TaskLoop::post(std::function<void()> fn) {
  if (closed_) return;
  QMetaObject::invokeMethod(
      this,
      [this, fn = std::move(fn)] {
        // Checked again on delivery, because the loop may have closed after the closure was
        // queued.
        if (!closed_) fn();
      },
      Qt::QueuedConnection);
}

void TaskLoop::close() {
  if (closed_) return;
  // Set before any frame is destroyed, so a task spawned by a guard ends unstarted.
  closed_ = true;
  // Destroying one frame may run guards that touch other tasks: work from a snapshot.
  std::vector<std::shared_ptr<detail::TaskCore>> snapshot;
  snapshot.reserve(live_.size());
  for (auto& [raw, core] : live_) snapshot.push_back(core);
  for (auto& core : snapshot) core->destroy();
}

void TaskLoop::adopt(const std::shared_ptr<detail::TaskCore>& core) { live_.emplace(core.get(), core); }

void TaskLoop::release(detail::TaskCore* core) { live_.erase(core); }

}  // namespace quorvane::async
