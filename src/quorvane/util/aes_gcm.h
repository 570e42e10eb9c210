#pragma once

// AES-256-GCM without associated data: the output is the ciphertext followed by the 16-byte tag.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane::util {

inline constexpr std::size_t AES_256_KEY_SIZE = 32;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;

// A symmetric key that wipes itself when it goes away.
class SecretKey {
 public:
  SecretKey() = default;
  explicit SecretKey(std::string_view bytes);  // exactly AES_256_KEY_SIZE bytes, else std::invalid_argument
  SecretKey(const SecretKey&) = default;
  SecretKey& operator=(const SecretKey&) = default;
  ~SecretKey();

  // A fresh key from the cryptographically secure generator.
  static SecretKey random();
  std::string_view bytes() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }

 private:
  std::array<unsigned char, AES_256_KEY_SIZE> bytes_{};
};

class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `count` bytes from the cryptographically secure generator.
std::string random_bytes(std::size_t count);

std::string aes_gcm_seal(const SecretKey& key, std::string_view nonce, std::string_view plaintext);
// Throws CryptoError when the input is shorter than a tag or fails authentication.
std::string aes_gcm_open(const SecretKey& key, std::string_view nonce, std::string_view sealed);

}  // namespace quorvane::util
