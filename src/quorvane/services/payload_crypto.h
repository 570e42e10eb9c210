#pragma once

// The envelope of the service's node and account payloads: a fresh RSA-2048 key per
// synchronisation, and base64 text of 256-byte RSA-OAEP (SHA-256, MGF1-SHA-256) blocks.
// Both operations are CPU work: callers run them on a worker thread.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvane {

// An RSA private key in memory only; never written anywhere.
using PrivateKey = std::shared_ptr<EVP_PKEY>;

struct RsaKeyPair {
  PrivateKey private_key;
  std::string public_key_pem;  // PEM SubjectPublicKeyInfo ("-----BEGIN PUBLIC KEY-----")
};

// A failure reported by the cryptographic library, with the library's own error text.
class CryptoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t RSA_KEY_BITS = 2048;
inline constexpr std::size_t RSA_BLOCK_SIZE = RSA_KEY_BITS / 8;

RsaKeyPair generate_rsa_keypair();

// The plaintext bytes of one encrypted payload (not decoded as text). Throws
// std::invalid_argument for bad base64 and for "Invalid encrypted payload length", CryptoError
// when a block does not decrypt.
std::string decrypt_chunked_base64(const PrivateKey& private_key, std::string_view payload_b64);

}  // namespace quorvane
