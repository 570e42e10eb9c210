/*
 * Passes failures other than cancellations to one process-wide hook, or describes them on standard
 * error when no hook is set.
 */
#include "quorvane/async/unhandled.h"

#include "quorvane/async/errors.h"

#include <iostream>
#include <mutex>

namespace quorvane::async {

namespace {
std::mutex hook_mutex;
UnhandledHook current_hook;
}  // namespace

void set_unhandled_hook(UnhandledHook hook) {
  std::lock_guard lock(hook_mutex);
  current_hook = std::move(hook);
}

void report_unhandled(std::exception_ptr error) noexcept {
  if (!error || is_cancelled(error)) return;
  UnhandledHook hook;
  {
    std::lock_guard lock(hook_mutex);
    // Copied so the hook runs without the lock; it could otherwise deadlock by calling
    // set_unhandled_hook().
    hook = current_hook;
  }
  try {
    if (hook) {
      hook(error);
      return;
    }
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::cerr << "Unhandled exception: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "Unhandled exception of an unknown type\n";
  }
}

}  // namespace quorvane::async
