// The vault key's protection through the Data Protection API, for real.
#include "quorvane/platform/key_protection.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <stdexcept>

using quorvane::platform::host_key_protection;

namespace {

TEST(WindowsKeyProtection, RoundTripsAndRefusesTamperedBlobs) {
  auto protection = host_key_protection();
  std::string key(32, '\0');
  // The step of 37 gives 32 different bytes (1, 38, 75, 112 and so on, wrapping at 256), some
  // above 127, so a reordered, shortened or sign-damaged key would not compare equal.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 37 + 1);
  const std::string stored = protection->protect(key);
  EXPECT_EQ(stored.find(key), std::string::npos);
  EXPECT_EQ(protection->unprotect(stored), key);
  EXPECT_NE(protection->protect(key), stored);  // fresh salt every time

  std::string flipped = stored;
  // The exclusive or changes exactly one bit, so the blob keeps its length and is sure to differ.
  flipped[flipped.size() - 5] = static_cast<char>(flipped[flipped.size() - 5] ^ 0x40);
  // One changed bit, a blob cut in half, an empty one, and 40 bytes that were never a blob. The
  // size in the message tells which case failed.
  for (const std::string& tampered : {flipped, stored.substr(0, stored.size() / 2), std::string(), std::string(40, 'x')}) {
    EXPECT_THROW(protection->unprotect(tampered), std::runtime_error) << tampered.size();
  }
}

TEST(WindowsKeyProtection, AKeyBoundToTheUserByAnEarlierVersionStaysReadable) {
  std::string key(32, '\x5a');
  DATA_BLOB in{static_cast<DWORD>(key.size()), reinterpret_cast<BYTE*>(key.data())};
  DATA_BLOB out{};
  // No extra entropy and no machine flag: the blob is bound to the current user alone. The system
  // allocates the output, so it is copied into `stored` before LocalFree.
  ASSERT_TRUE(CryptProtectData(&in, L"Quorvane Vault Key", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out));
  const std::string stored(reinterpret_cast<const char*>(out.pbData), out.cbData);
  LocalFree(out.pbData);
  EXPECT_EQ(host_key_protection()->unprotect(stored), key);
}

}  // namespace
