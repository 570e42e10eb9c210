#pragma once

#include <exception>
#include <functional>
#include <utility>

namespace quorvane::async {

// The process's last resort for failures that no code caught: failures of asynchronous slots
// and of guarded Qt callbacks. Start-up installs a hook that logs them; without one they are
// described on standard error.
using UnhandledHook = std::function<void(std::exception_ptr)>;
void set_unhandled_hook(UnhandledHook hook);
void report_unhandled(std::exception_ptr error) noexcept;

// Wraps a Qt callback (slot, timer, event handler) so that no exception crosses into Qt.
template <typename F>
auto guarded(F fn) {
  return [fn = std::move(fn)](auto&&... args) mutable {
    try {
      fn(std::forward<decltype(args)>(args)...);
    } catch (...) {
      report_unhandled(std::current_exception());
    }
  };
}

}  // namespace quorvane::async
