#pragma once

// One running copy of the program per runtime folder. Two copies on one folder would each make
// a vault key and overwrite each other's files, so a second copy leaves before it writes
// anything there. The hold is the system's (see platform::FolderLock): it needs no file, and a
// copy that died leaves nothing that keeps the next one out.
//
// A copy on its way out leaves a mark in the folder, so that a copy started meanwhile waits for
// it rather than saying that the program runs.

#include "quorvane/platform/folder_lock.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane {

class InstanceLock {
 public:
  enum class Claim {
    Held,         // this process has the runtime folder until the lock is destroyed
    Busy,         // another running copy has it
    Unavailable,  // the folder cannot be made or held (see `problem`)
  };

  // Whom a copy that finds the folder taken waits for.
  enum class Handover {
    IfAnnounced,  // only a copy that has said that it quits
    Expected,     // any: the copy before this one is known to be on its way out
  };

  explicit InstanceLock(std::filesystem::path runtime_root);
  // Lets go of the folder, taking this copy's quitting mark with it.
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Makes the runtime folder when it is missing and takes it. When another copy has it, the
  // answer is Busy at once, unless `handover` says to wait for that copy: then up to
  // `handover_wait` for it to let go.
  Claim claim(std::chrono::milliseconds handover_wait, Handover handover = Handover::IfAnnounced);
  // Says that this copy, which holds the folder, is quitting. Repeating it changes nothing; a
  // mark that cannot be written only makes a copy started meanwhile say that the program runs.
  void announce_quitting();
  // Why the folder is unavailable, as the system says it.
  const std::string& problem() const { return problem_; }

 private:
  bool holder_is_quitting() const;

  std::filesystem::path runtime_root_;
  std::filesystem::path quitting_mark_;
  std::optional<platform::FolderLock> lock_;
  bool held_ = false;
  std::string problem_;
};

}  // namespace quorvane
