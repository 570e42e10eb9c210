#pragma once

// Keeps the vault key unreadable to others while it rests on disk.

#include <memory>
#include <string>
#include <string_view>

namespace quorvane::platform {

class KeyProtection {
 public:
  virtual ~KeyProtection() = default;
  // The form of `key` that is stored in the key file.
  virtual std::string protect(std::string_view key) const = 0;
  // The key recovered from its stored form; throws std::runtime_error when it cannot be.
  virtual std::string unprotect(std::string_view stored) const = 0;
};

// The host's protection. Windows: the Data Protection API, bound to the computer (an elevated
// copy under another administrator's account reads it too; the user's folder keeps the file
// from other users). Linux: the key is stored as it is and protected by the file system alone;
// its file is mode 0600 in the 0700 runtime folder.
std::shared_ptr<const KeyProtection> host_key_protection();

}  // namespace quorvane::platform
