/*
 * Runs each spawned coroutine in steps on the loop's thread. A step enters through resume() and
 * lasts until the coroutine suspends on a WaitNode or ends; a completed node or a delivered cancel
 * leads to the next one. finish() records the outcome and posts the done callbacks. Every
 * suspension gets a new wait id, so a queued resumption or cancel meant for an earlier await is
 * dropped.
 */
#include "quorvane/async/task.h"

#include <atomic>
#include <stdexcept>

namespace quorvane::async {

namespace {
// A stack, because a step that runs a nested event loop can have steps of other tasks run inside
// it; the last entry is the innermost.
thread_local std::vector<detail::TaskCore*> running_stack;
std::atomic<std::uint64_t> next_task_id{1};
}  // namespace

// An exception_ptr does not expose its type, so the error is rethrown to let the catch clauses
// sort it. Null counts as not cancelled.
bool is_cancelled(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
    return true;
  } catch (...) {
    return false;
  }
}

namespace detail {

TaskCore* running_core() noexcept { return running_stack.empty() ? nullptr : running_stack.back(); }

void PromiseBase::finish_root(PromiseBase& p) noexcept { p.core->on_root_finished(); }

TaskCore::TaskCore(TaskLoop* loop, std::string name, std::coroutine_handle<> root, PromiseBase* promise)
    : loop_(loop),
      link_(loop ? loop->link() : nullptr),
      id_(next_task_id.fetch_add(1)),
      name_(std::move(name)),
      root_(root),
      promise_(promise) {
  if (name_.empty()) name_ = "Task-" + std::to_string(id_);
}

TaskCore::~TaskCore() {
  destroy_frame();
  // Reported only here, since until the last owner lets go a handle could still ask for the error.
  // The link is checked because a core can outlive its loop.
  if (failed() && !retrieved_ && link_ && link_->loop()) {
    link_->loop()->call_exception_handler({"Task exception was never retrieved", error_});
  }
}

void TaskCore::schedule_start() {
  if (!loop_ || loop_->is_closed()) {
    // A closed loop runs nothing: the task ends unstarted.
    destroy_frame();
    finished_ = cancelled_ = true;
    error_ = std::make_exception_ptr(Cancelled{});
    return;
  }
  auto self = shared_from_this();
  // Makes the loop a co-owner, so a task whose handles are all dropped still runs until release().
  loop_->adopt(self);
  loop_->post([self] { self->start(); });
}

void TaskCore::start() {
  if (started_ || finished_) return;
  started_ = true;
  if (cancel_requested_) {
    // Cancelled before its first step: its body never runs.
    destroy_frame();
    finish(std::make_exception_ptr(Cancelled{}), true);
    return;
  }
  resume(root_);
}

void TaskCore::resume(std::coroutine_handle<> h) {
  auto self = shared_from_this();
  running_stack.push_back(this);
  running_ = true;
  h.resume();
  running_ = false;
  running_stack.pop_back();
  if (abandoned_) {
    // destroy() or loop close came while this step ran; the frame is suspended now.
    destroy_frame();
    if (!finished_) finish(std::make_exception_ptr(Cancelled{}), true);
  }
}

// Only a task suspended on a pending node gets a posted delivery. Otherwise the flag waits for the
// next enter() or for a resumption already queued by post_resume().
bool TaskCore::request_cancel() {
  if (finished_) return false;
  cancel_requested_ = true;
  if (waiting_ && waiting_->outcome_ == WaitNode::Outcome::Pending) {
    loop_->post([self = shared_from_this(), id = wait_id_] { self->deliver_cancel(id); });
  }
  return true;
}

void TaskCore::deliver_cancel(std::uint64_t wait_id) {
  if (finished_ || abandoned_ || !waiting_ || wait_id_ != wait_id || !cancel_requested_) return;
  WaitNode* node = waiting_;
  if (node->outcome_ != WaitNode::Outcome::Pending) return;  // its resumption is queued and throws
  // Cleared before on_cancel(), so a forwarded cancel is not thrown a second time when the node
  // later completes; the awaiting task then sees whatever outcome the target reached.
  cancel_requested_ = false;
  if (!node->on_cancel()) return;  // forwarded: the node completes with the forwarded outcome
  node->outcome_ = WaitNode::Outcome::Cancelled;
  node->detach();
  waiting_ = nullptr;
  resume(node->continuation_);
}

void TaskCore::suspend_on(WaitNode* node, std::coroutine_handle<> continuation) {
  waiting_ = node;
  node->wait_id_ = ++wait_id_;
  node->continuation_ = continuation;
}

void TaskCore::post_resume(std::uint64_t wait_id) {
  loop_->post([self = shared_from_this(), wait_id] {
    if (self->finished_ || self->abandoned_ || !self->waiting_ || self->wait_id_ != wait_id) return;
    WaitNode* node = std::exchange(self->waiting_, nullptr);
    // A cancel that arrives after complete() but before this turn wins: the await throws although
    // its source was ready.
    if (self->consume_cancel()) node->outcome_ = WaitNode::Outcome::Cancelled;
    self->resume(node->continuation_);
  });
}

void TaskCore::leave(WaitNode* node) noexcept {
  if (waiting_ == node) waiting_ = nullptr;
}

bool TaskCore::consume_cancel() noexcept { return std::exchange(cancel_requested_, false); }

void TaskCore::destroy() {
  if (finished_) return;  // nothing left to run; the frame keeps the result for the handles
  // An executing frame cannot be destroyed, so this only sets the mark that resume() checks after
  // the step.
  if (running_) {
    abandoned_ = true;
    return;
  }
  auto self = shared_from_this();
  abandoned_ = true;
  destroy_frame();
  finish(std::make_exception_ptr(Cancelled{}), true);
}

void TaskCore::destroy_frame() noexcept {
  if (!root_) return;
  // root_ is emptied first because destructors in the frame may call back into this core, and a
  // nested call must find nothing to destroy.
  auto h = std::exchange(root_, {});
  promise_ = nullptr;
  h.destroy();
}

// The frame stays suspended at its end rather than being destroyed, since result() reads the value
// from the promise inside it.
void TaskCore::on_root_finished() noexcept {
  std::exception_ptr error = promise_->error;
  finish(error, is_cancelled(error));
}

void TaskCore::finish(std::exception_ptr error, bool cancelled) {
  finished_ = true;
  cancelled_ = cancelled;
  error_ = std::move(error);
  if (cancelled_) retrieved_ = true;  // a cancellation is never an unreceived failure
  if (!loop_) return;
  // Release follows the callbacks, so the loop keeps its share of the core until they have run. A
  // closed loop drops the post and runs neither.
  loop_->post([self = shared_from_this()] {
    self->run_done_callbacks();
    self->loop_->release(self.get());
  });
}

void TaskCore::run_done_callbacks() {
  auto callbacks = std::move(callbacks_);
  callbacks_.clear();
  next_callback_id_ = -1;  // from now on callbacks are posted one by one
  for (auto& [id, fn] : callbacks) {
    try {
      fn();
    } catch (...) {
      loop_->call_exception_handler({"Exception in a task's done callback", std::current_exception()});
    }
  }
}

int TaskCore::add_done_callback(std::function<void()> fn) {
  // A negative counter means the callbacks have already run. The returned -1 names no stored
  // entry; earlier calls return 0, 1, 2 and so on, which remove_done_callback() accepts.
  if (next_callback_id_ < 0) {
    loop_->post(std::move(fn));
    return -1;
  }
  int id = next_callback_id_++;
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void TaskCore::remove_done_callback(int id) noexcept {
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

std::exception_ptr TaskCore::take_error() {
  if (!finished_) throw std::logic_error("The task has not finished yet");
  retrieved_ = true;
  return error_;
}

WaitNode::~WaitNode() {
  if (core_) core_->leave(this);
}

bool WaitNode::enter() {
  core_ = running_core();
  if (!core_) throw std::logic_error("An await point was reached outside of any task");
  // Taking the flag here makes one request throw once: the await does not suspend, and
  // throw_if_cancelled() raises Cancelled.
  if (core_->consume_cancel()) {
    outcome_ = Outcome::Cancelled;
    return true;
  }
  return false;
}

void WaitNode::suspend(std::coroutine_handle<> h) {
  // Registered before start(), so a source that completes inside start() already posts the right
  // wait id.
  core_->suspend_on(this, h);
  start();
}

void WaitNode::throw_if_cancelled() const {
  if (outcome_ == Outcome::Cancelled) throw Cancelled{};
}

void WaitNode::complete() {
  if (outcome_ != Outcome::Pending || !core_) return;
  outcome_ = Outcome::Ready;
  core_->post_resume(wait_id_);
}

}  // namespace detail

std::exception_ptr TaskRef::exception() const {
  std::exception_ptr error = core_->take_error();
  if (core_->cancelled()) throw Cancelled{};
  return error;
}

TaskRef current_task() {
  detail::TaskCore* core = detail::running_core();
  return core ? TaskRef(core->shared_from_this()) : TaskRef();
}

}  // namespace quorvane::async
