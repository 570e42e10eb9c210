/*
 * Encrypts and decrypts byte strings with AES-256-GCM through OpenSSL's EVP interface.
 * aes_gcm_seal returns the ciphertext with the tag behind it, and aes_gcm_open takes that same
 * layout apart. The nonce is not part of the result, so the caller has to keep it for opening. A
 * nonce must not be used twice under one key, since GCM then loses both secrecy and authenticity.
 */
#include "quorvane/util/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace quorvane::util {

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char* data_of(std::string_view bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }
unsigned char* data_of(std::string& bytes) { return reinterpret_cast<unsigned char*>(bytes.data()); }

void check(int result, const char* what) {
  // OpenSSL reports success as 1 and failure as 0 or, in some calls, a negative number, so a test
  // for zero alone would miss some failures.
  if (result != 1) throw CryptoError(what);
}

// A context for `encrypt` (1) or decryption (0) under the key and nonce.
CipherContext start(const SecretKey& key, std::string_view nonce, int encrypt) {
  // OpenSSL gets only a pointer to the nonce and reads the configured length from it; a shorter
  // one would be read past its end.
  if (nonce.size() != GCM_NONCE_SIZE) throw CryptoError("AES-GCM nonce must be 12 bytes");
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) throw CryptoError("Cannot create a cipher context");
  // Set up in two steps: the cipher must be chosen before its nonce length can be set, and the
  // length must stand before key and nonce go in.
  check(EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt), "AES-GCM setup failed");
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(GCM_NONCE_SIZE), nullptr),
        "AES-GCM setup failed");
  check(EVP_CipherInit_ex(context.get(), nullptr, nullptr, data_of(key.bytes()), data_of(nonce), encrypt),
        "AES-GCM setup failed");
  return context;
}

int length_of(std::string_view bytes) {
  // EVP lengths are int; a larger size would not survive the cast.
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) throw CryptoError("AES-GCM input too large");
  return static_cast<int>(bytes.size());
}

}  // namespace

SecretKey::SecretKey(std::string_view bytes) {
  if (bytes.size() != bytes_.size()) {
    throw std::invalid_argument("A key must have " + std::to_string(bytes_.size()) + " bytes, not " +
                                std::to_string(bytes.size()));
  }
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// A plain memset on an object about to die may be optimised away; OPENSSL_cleanse is not.
SecretKey::~SecretKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

SecretKey SecretKey::random() {
  SecretKey key;
  // Filled in place, so no temporary string is left holding a copy of the key.
  check(RAND_bytes(key.bytes_.data(), static_cast<int>(key.bytes_.size())), "The random generator failed");
  return key;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  check(RAND_bytes(data_of(out), static_cast<int>(count)), "The random generator failed");
  return out;
}

std::string aes_gcm_seal(const SecretKey& key, std::string_view nonce, std::string_view plaintext) {
  CipherContext context = start(key, nonce, 1);
  // GCM ciphertext is as long as its plaintext: for 100 bytes it fills 0 to 99 and the tag starts
  // at 100.
  std::string out(plaintext.size() + GCM_TAG_SIZE, '\0');
  int length = 0;
  check(EVP_EncryptUpdate(context.get(), data_of(out), &length, data_of(plaintext), length_of(plaintext)),
        "AES-GCM encryption failed");
  int final_length = 0;
  // Adds no bytes in GCM but completes the tag, which can be fetched only afterwards.
  check(EVP_EncryptFinal_ex(context.get(), data_of(out) + length, &final_length), "AES-GCM encryption failed");
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(GCM_TAG_SIZE),
                            data_of(out) + plaintext.size()),
        "AES-GCM encryption failed");
  return out;
}

std::string aes_gcm_open(const SecretKey& key, std::string_view nonce, std::string_view sealed) {
  // Without this check the subtraction below would wrap round. Data of exactly the tag's size
  // passes, as an empty ciphertext.
  if (sealed.size() < GCM_TAG_SIZE) throw CryptoError("Encrypted data shorter than its authentication tag");
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - GCM_TAG_SIZE);
  // A copy, because the control call takes a pointer to non-const data.
  std::string tag(sealed.substr(ciphertext.size()));
  CipherContext context = start(key, nonce, 0);
  std::string out(ciphertext.size(), '\0');
  int length = 0;
  check(EVP_DecryptUpdate(context.get(), data_of(out), &length, data_of(ciphertext), length_of(ciphertext)),
        "AES-GCM decryption failed");
  // The expected tag has to be in place before the final call, which compares it with the computed
  // one.
  check(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(GCM_TAG_SIZE), data_of(tag)),
        "AES-GCM decryption failed");
  int final_length = 0;
  // Until this succeeds the bytes in `out` are unverified; the throw keeps them from the caller. A
  // wrong key or nonce ends here just like altered ciphertext or an altered tag.
  if (EVP_DecryptFinal_ex(context.get(), data_of(out) + length, &final_length) != 1) {
    throw CryptoError("Authentication of the encrypted data failed");
  }
  return out;
}

}  // namespace quorvane::util
