#pragma once

// One running copy of the program per runtime folder. Two copies on one folder would each make
// a vault key and overwrite each other's files, so a second copy leaves before it writes
// anything there. The lock is a lock file in the runtime folder, held while the program runs;
// one left behind by a copy that died is taken over.

#include <QLockFile>

#include <chrono>
#include <filesystem>
#include <string>

namespace quorvane {

class InstanceLock {
 public:
  enum class Claim {
    Held,         // this process has the runtime folder until the lock is destroyed
    Busy,         // another running copy has it
    Unavailable,  // no lock file could be made there (see `problem`)
  };

  explicit InstanceLock(const std::filesystem::path& runtime_root);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Makes the runtime folder when it is missing and takes the lock, waiting up to `wait` while
  // another copy has it: a copy that is quitting hands over this way.
  Claim claim(std::chrono::milliseconds wait);
  // Why the lock is unavailable.
  const std::string& problem() const { return problem_; }

 private:
  std::filesystem::path runtime_root_;
  QLockFile file_;
  std::string problem_;
};

}  // namespace quorvane
