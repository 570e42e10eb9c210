#include "quorvane/platform/key_protection.h"

#include <windows.h>
#include <wincrypt.h>

#include <stdexcept>
#include <system_error>

namespace quorvane::platform {

namespace {

// Bound to this computer, not to the user: an elevated copy that runs under another
// administrator's account (a standard user typed an administrator's credentials) reads the
// user's vault instead of finding it unreadable and replacing its key. The key file itself lies
// in the user's own runtime folder, whose access list keeps other users out. A key that an
// earlier version bound to the user unprotects as before.
constexpr DWORD PROTECT_FLAGS = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;
constexpr DWORD UNPROTECT_FLAGS = CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB blob_of(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the output blob that DPAPI allocated, wiping and freeing it.
std::string take(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

[[noreturn]] void fail(const char* call) {
  throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), call);
}

class DpapiProtection : public KeyProtection {
 public:
  std::string protect(std::string_view key) const override {
    if (key.size() > MAXDWORD) throw std::invalid_argument("key too large");
    DATA_BLOB in = blob_of(key);
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Quorvane Vault Key", nullptr, nullptr, nullptr, PROTECT_FLAGS, &out)) {
      fail("CryptProtectData");
    }
    return take(out);
  }

  std::string unprotect(std::string_view stored) const override {
    if (stored.size() > MAXDWORD) throw std::invalid_argument("protected key too large");
    DATA_BLOB in = blob_of(stored);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, UNPROTECT_FLAGS, &out)) {
      fail("CryptUnprotectData");
    }
    return take(out);
  }
};

}  // namespace

std::shared_ptr<const KeyProtection> host_key_protection() { return std::make_shared<DpapiProtection>(); }

}  // namespace quorvane::platform
