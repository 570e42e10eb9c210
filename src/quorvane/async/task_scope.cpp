#include "quorvane/async/task_scope.h"

#include <vector>

namespace quorvane::async {

void TaskScope::track(const TaskRef& handle) {
  tasks_->emplace(handle.id(), handle);
  handle.add_done_callback([weak = std::weak_ptr<Map>(tasks_), id = handle.id()] {
    if (auto tasks = weak.lock()) tasks->erase(id);
  });
}

void TaskScope::destroy_all() {
  // Destroying one task may end others of this scope: work from a copy.
  std::vector<TaskRef> handles;
  for (auto& [id, handle] : *tasks_) handles.push_back(handle);
  tasks_->clear();
  for (auto& handle : handles) handle.destroy();
}

}  // namespace quorvane::async
