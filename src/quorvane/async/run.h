#pragma once

#include "quorvane/async/task.h"

#include <QEventLoop>

namespace quorvane::async {

// Runs a task to its end in a nested event loop and returns its value (or rethrows).
template <typename T>
T run_until_complete(Task<T> task, std::string name = "main") {
  TaskHandle<T> handle = spawn(std::move(task), std::move(name));
  QEventLoop loop;
  handle.add_done_callback([&loop] { loop.quit(); });
  loop.exec();
  return handle.result();
}

}  // namespace quorvane::async
