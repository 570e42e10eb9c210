#pragma once

#include "quorvane/async/task.h"

namespace quorvane::async {

// A task slot holds the one running task of a kind. Declared first in that task's body, this
// empties the slot however the task ends, unless the slot holds a newer task by then.
class SlotRelease {
 public:
  explicit SlotRelease(TaskRef& slot) : slot_(slot), task_(current_task()) {}
  ~SlotRelease() {
    if (slot_ == task_) slot_ = TaskRef();
  }
  SlotRelease(const SlotRelease&) = delete;
  SlotRelease& operator=(const SlotRelease&) = delete;

 private:
  TaskRef& slot_;
  TaskRef task_;
};

// Whether a slot holds a task that is still running.
inline bool busy(const TaskRef& slot) { return slot && !slot.done(); }

}  // namespace quorvane::async
