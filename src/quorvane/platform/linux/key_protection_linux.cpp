#include "quorvane/platform/key_protection.h"

namespace quorvane::platform {

namespace {
// The key file's mode and its folder's mode are the protection; the bytes stay as they are.
class FileModeProtection : public KeyProtection {
 public:
  std::string protect(std::string_view key) const override { return std::string(key); }
  std::string unprotect(std::string_view stored) const override { return std::string(stored); }
};
}  // namespace

std::shared_ptr<const KeyProtection> host_key_protection() { return std::make_shared<FileModeProtection>(); }

}  // namespace quorvane::platform
