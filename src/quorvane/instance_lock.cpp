#include "quorvane/instance_lock.h"

#include "quorvane/paths.h"
#include "quorvane/platform/files.h"

#include <system_error>

namespace fs = std::filesystem;

namespace quorvane {

InstanceLock::InstanceLock(fs::path runtime_root)
    : runtime_root_(std::move(runtime_root)), quitting_mark_(runtime_root_ / "quorvane.quitting") {}

InstanceLock::~InstanceLock() {
  if (!held_) return;
  std::error_code ignored;
  fs::remove(quitting_mark_, ignored);
}

InstanceLock::Claim InstanceLock::claim(std::chrono::milliseconds handover_wait, Handover handover) {
  try {
    if (!lock_) {
      create_folder_chain(runtime_root_);
      lock_.emplace(runtime_root_);
    }
    bool held = lock_->acquire(std::chrono::milliseconds(0));
    // A copy that simply runs is not waited for: the user is told at once.
    if (!held && (handover == Handover::Expected || holder_is_quitting())) held = lock_->acquire(handover_wait);
    if (!held) return Claim::Busy;
  } catch (const std::system_error& error) {
    problem_ = error.code().message();  // the folder is named beside it
    return Claim::Unavailable;
  }
  held_ = true;
  // The mark of a copy that died on its way out.
  std::error_code ignored;
  fs::remove(quitting_mark_, ignored);
  return Claim::Held;
}

bool InstanceLock::holder_is_quitting() const {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(quitting_mark_, ignored));
}

void InstanceLock::announce_quitting() {
  if (!held_ || holder_is_quitting()) return;
  try {
    platform::write_new_file_synced(quitting_mark_, "");
  } catch (const std::exception&) {
    // Without the mark a copy started now says that the program runs, and the user starts it
    // again a moment later.
  }
}

}  // namespace quorvane
