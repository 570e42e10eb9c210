#pragma once

#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace quorvane::async {

namespace detail {
class TaskCore;
}

class TaskLoop;

// What the loop hands to its failure handler: a text saying what failed, and the failure.
struct FailureContext {
  std::string message;
  std::exception_ptr exception;
};

using FailureHandler = std::function<void(TaskLoop&, const FailureContext&)>;

// A thread-safe way back onto the loop's thread that outlives the loop: posting after the
// loop is gone is a no-op, so worker threads never touch a dead loop.
class LoopLink {
 public:
  void post(std::function<void()> fn);
  // The loop, or null once it is gone. Only meaningful on the loop's own thread.
  TaskLoop* loop() const { return loop_; }

 private:
  friend class TaskLoop;
  std::mutex mutex_;
  TaskLoop* loop_ = nullptr;
};

// The program's scheduler of asynchronous tasks: runs task steps on its thread between the
// events of the Qt event loop. The most recently created live loop of a thread is its current
// loop; every spawn goes there.
class TaskLoop : public QObject {
  Q_OBJECT

 public:
  explicit TaskLoop(QObject* parent = nullptr);
  ~TaskLoop() override;

  static TaskLoop* current();

  void set_exception_handler(FailureHandler handler);
  // Hands a failure nobody received to the handler (or to standard error when none is set).
  void call_exception_handler(const FailureContext& context);

  // Runs `fn` on the loop's thread on a later turn of the event loop; callable from any thread.
  // Nothing posted runs once the loop is closed.
  void post(std::function<void()> fn);
  std::shared_ptr<LoopLink> link() const { return link_; }

  // Ends every unfinished task by destroying its frame (its RAII guards run); afterwards no
  // step of any task runs and new tasks are destroyed unstarted.
  void close();
  bool is_closed() const { return closed_; }

  QThreadPool& pool() { return pool_; }
  std::size_t live_task_count() const { return live_.size(); }

 private:
  friend class detail::TaskCore;
  void adopt(const std::shared_ptr<detail::TaskCore>& core);
  void release(detail::TaskCore* core);

  bool closed_ = false;
  FailureHandler handler_;
  std::shared_ptr<LoopLink> link_;
  std::unordered_map<detail::TaskCore*, std::shared_ptr<detail::TaskCore>> live_;
  QThreadPool pool_;
  TaskLoop* previous_ = nullptr;
};

}  // namespace quorvane::async
