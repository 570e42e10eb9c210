#pragma once

#include <exception>
#include <stdexcept>

namespace quorvane::async {

// Thrown at a task's await point when the task is cancelled. Deliberately outside the
// std::exception hierarchy: `catch (const std::exception&)` means "any failure but cancellation".
struct Cancelled {};

// Raised by wait_for when its time limit passes first.
class TimeoutError : public std::runtime_error {
 public:
  TimeoutError() : std::runtime_error("The operation timed out") {}
  using std::runtime_error::runtime_error;
};

bool is_cancelled(const std::exception_ptr& error) noexcept;

}  // namespace quorvane::async
