/*
 * Suspends a task on one child with a time limit, or on a group of children. A timeout or outer
 * cancel only asks the children to stop, and the wait goes on until they have ended. The flags and
 * first error kept here tell wait_for and gather what to throw.
 */
#include "quorvane/async/combinators.h"

namespace quorvane::async {
namespace detail {

TimeoutWait::~TimeoutWait() {
  detach();
  if (!target_->done()) target_->destroy();
}

void TimeoutWait::start() {
  HandleWait::start();
  timer_ = std::make_unique<QTimer>();
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] {
    // Not yet the outcome: a child that still returns a value despite the cancel has it delivered
    // by wait_for.
    timed_out_ = true;
    target_->request_cancel();  // resume once the child has unwound
  });
  timer_->start(limit_);
}

void TimeoutWait::detach() noexcept {
  if (timer_) timer_->stop();
  HandleWait::detach();
}

bool TimeoutWait::on_cancel() {
  outer_cancelled_ = true;
  if (timer_) timer_->stop();
  target_->request_cancel();
  return false;
}

GatherWait::GatherWait(std::vector<std::shared_ptr<TaskCore>> children)
    : children_(std::move(children)), remaining_(children_.size()) {
  // Failures after the first are received by the gather, as asyncio's gather does, even
  // when it has already returned.
  for (auto& child : children_) {
    // Weak, since the child stores this callback and a shared pointer would keep it alive in a
    // cycle.
    child->add_done_callback([weak = std::weak_ptr<TaskCore>(child)] {
      if (auto core = weak.lock()) core->mark_retrieved();
    });
  }
}

GatherWait::~GatherWait() {
  bool abandoned = pending();
  detach();
  if (abandoned) {
    for (auto& child : children_) child->destroy();
  }
}

void GatherWait::start() {
  remaining_ = 0;
  callbacks_.assign(children_.size(), -1);
  for (std::size_t i = 0; i < children_.size(); ++i) {
    if (children_[i]->done()) {
      // Among children that had already failed, the lowest index wins.
      if (!first_failure_ && (children_[i]->failed() || children_[i]->cancelled())) {
        first_failure_ = children_[i]->take_error();
      }
      continue;
    }
    ++remaining_;
    callbacks_[i] = children_[i]->add_done_callback([this, i] { on_child_done(i); });
  }
  // An empty group completes here; with three children, one already done, remaining_ is 2 and the
  // wait stays.
  if (first_failure_ || remaining_ == 0) complete();
}

void GatherWait::on_child_done(std::size_t index) {
  // This callback has fired, so detach() must not remove it.
  callbacks_[index] = -1;
  --remaining_;
  auto& child = children_[index];
  // After an outer cancel failures no longer end the wait; only the count reaching zero does.
  if (!outer_cancelled_ && !first_failure_ && (child->failed() || child->cancelled())) {
    first_failure_ = child->take_error();
    complete();
    return;
  }
  if (remaining_ == 0) complete();
}

bool GatherWait::on_cancel() {
  outer_cancelled_ = true;
  for (auto& child : children_) child->request_cancel();
  return false;
}

void GatherWait::detach() noexcept {
  for (std::size_t i = 0; i < callbacks_.size(); ++i) {
    if (callbacks_[i] >= 0) children_[i]->remove_done_callback(std::exchange(callbacks_[i], -1));
  }
}

}  // namespace detail

}  // namespace quorvane::async
