#pragma once

// Waiting for whichever of several signals of one sender comes first, such as a child process
// that either prints or exits.

#include "quorvane/async/task.h"

#include <QObject>
#include <QPointer>

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

namespace quorvane::async {

// The value is the position, among the signals given, of the first one emitted; the
// signals' arguments are not kept. A sender destroyed first fails the wait.
class [[nodiscard]] AnySignalAwaiter : public detail::WaitNode {
 public:
  template <typename Sender, typename... Signals>
  explicit AnySignalAwaiter(Sender* sender, Signals... sigs) : sender_(sender) {
    connect_ = [this, sender, sigs...] {
      std::size_t index = 0;
      (connections_.push_back(QObject::connect(sender, sigs, [this, i = index++] { on_emit(i); })), ...);
      connections_.push_back(QObject::connect(sender, &QObject::destroyed, [this] {
        sender_lost_ = true;
        detach();
        complete();
      }));
    };
  }
  ~AnySignalAwaiter() override { detach(); }

  bool await_ready() { return enter(); }
  void await_suspend(std::coroutine_handle<> h) { suspend(h); }
  std::size_t await_resume() const {
    throw_if_cancelled();
    if (sender_lost_) throw std::runtime_error("The object was destroyed before it signalled");
    return fired_;
  }

 protected:
  void start() override { connect_(); }
  void detach() noexcept override {
    for (auto& connection : connections_) QObject::disconnect(connection);
    connections_.clear();
  }

 private:
  void on_emit(std::size_t index) {
    if (!pending()) return;
    fired_ = index;
    detach();
    complete();
  }

  QPointer<QObject> sender_;
  std::function<void()> connect_;
  std::vector<QMetaObject::Connection> connections_;
  std::size_t fired_ = 0;
  bool sender_lost_ = false;
};

template <typename Sender, typename... Signals>
AnySignalAwaiter any_signal(Sender* sender, Signals... sigs) {
  return AnySignalAwaiter(sender, sigs...);
}

}  // namespace quorvane::async
