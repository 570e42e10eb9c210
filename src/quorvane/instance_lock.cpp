#include "quorvane/instance_lock.h"

#include "quorvane/paths.h"
#include "quorvane/util/qt_text.h"

#include <exception>

namespace quorvane {

InstanceLock::InstanceLock(const std::filesystem::path& runtime_root)
    : runtime_root_(runtime_root), file_(util::qpath(runtime_root / "quorvane.lock")) {
  // The lock is held for as long as the program runs: it goes stale only when its process is
  // gone, never merely by its age.
  file_.setStaleLockTime(0);
}

InstanceLock::Claim InstanceLock::claim(std::chrono::milliseconds wait) {
  try {
    create_folder_chain(runtime_root_);
  } catch (const std::exception& error) {
    problem_ = error.what();
    return Claim::Unavailable;
  }
  if (file_.tryLock(wait)) return Claim::Held;
  if (file_.error() == QLockFile::LockFailedError) return Claim::Busy;
  problem_ = "Cannot create " + util::str(file_.fileName()) +
             (file_.error() == QLockFile::PermissionError ? ": permission denied" : ": unknown error");
  return Claim::Unavailable;
}

}  // namespace quorvane
