#pragma once

#include "quorvane/async/task.h"
#include "quorvane/async/unhandled.h"

#include <QObject>

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

namespace quorvane::async {

// The running tasks of one owner. Destroying the scope destroys every task still running,
// so that no frame resumes into an owner that is gone. Declare it as the owner's last member.
class TaskScope {
 public:
  TaskScope() = default;
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;
  ~TaskScope() { destroy_all(); }

  template <typename T>
  TaskHandle<T> spawn(Task<T> task, std::string name = {}) {
    TaskHandle<T> handle = async::spawn(std::move(task), std::move(name));
    track(handle);
    return handle;
  }

  // Like spawn, for work nobody awaits: a failure other than cancellation goes to the
  // unhandled-failure hook.
  template <typename T>
  TaskRef spawn_detached(Task<T> task, std::string name = {}) {
    TaskRef handle = spawn(std::move(task), std::move(name));
    handle.add_done_callback([weak = std::weak_ptr<detail::TaskCore>(handle.core())] {
      auto core = weak.lock();
      if (core && core->failed()) report_unhandled(core->take_error());
    });
    return handle;
  }

  void destroy_all();
  std::size_t size() const { return tasks_->size(); }

 private:
  using Map = std::unordered_map<std::uint64_t, TaskRef>;
  void track(const TaskRef& handle);

  std::shared_ptr<Map> tasks_ = std::make_shared<Map>();
};

namespace detail {
template <typename F>
struct CallableArgs : CallableArgs<decltype(&F::operator())> {};
template <typename C, typename R, typename... A>
struct CallableArgs<R (C::*)(A...) const> {
  template <typename Body>
  static auto wrap(Body body) {
    return [body = std::move(body)](A... args) { body(std::move(args)...); };
  }
};
template <typename C, typename R, typename... A>
struct CallableArgs<R (C::*)(A...)> : CallableArgs<R (C::*)(A...) const> {};
}  // namespace detail

// Connects a coroutine to a signal (an asynchronous slot): every emission starts one task in
// `scope`, given the signal's first arguments as the coroutine takes them. Its parameters
// must be taken by value, since they outlive the emission.
template <typename Sender, typename Signal, typename Fn>
QMetaObject::Connection connect_async(Sender* sender, Signal signal, QObject* context, TaskScope& scope, Fn fn) {
  auto start = [&scope, fn = std::move(fn)](auto... args) {
    try {
      scope.spawn_detached(std::invoke(fn, std::move(args)...), "slot");
    } catch (...) {
      report_unhandled(std::current_exception());
    }
  };
  return QObject::connect(sender, signal, context, detail::CallableArgs<Fn>::wrap(std::move(start)));
}

}  // namespace quorvane::async
