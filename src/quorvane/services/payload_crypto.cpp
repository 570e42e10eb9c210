/*
 * Makes the RSA key pair whose public half is exported as PEM, and decrypts base64 payloads block
 * by block with the private half. Library failures leave through throw_crypto_error.
 */
#include "quorvane/services/payload_crypto.h"

#include "quorvane/util/base64.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace quorvane {

namespace {

// Reports the oldest queued error, then empties this thread's queue so that leftovers do not show
// up in a later message.
[[noreturn]] void throw_crypto_error(const char* what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  throw CryptoError(text);
}

using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

}  // namespace

RsaKeyPair generate_rsa_keypair() {
  // EVP_RSA_gen uses the exponent 65537 and the library's secure random source.
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned int>(RSA_KEY_BITS));
  if (!raw) throw_crypto_error("RSA key generation failed");
  PrivateKey key(raw, EVP_PKEY_free);

  Bio bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) throw_crypto_error("Public key export failed");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer and has no terminating zero, so it is copied by length
  // before the BIO is freed.
  return RsaKeyPair{std::move(key), std::string(data, static_cast<std::size_t>(size))};
}

std::string decrypt_chunked_base64(const PrivateKey& private_key, std::string_view payload_b64) {
  std::string encrypted = util::decode_base64_lenient(payload_b64);
  // 512 bytes make two blocks and 300 fail; an empty payload passes and gives an empty plaintext.
  if (encrypted.size() % RSA_BLOCK_SIZE != 0) throw std::invalid_argument("Invalid encrypted payload length");

  PkeyContext ctx(EVP_PKEY_CTX_new(private_key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    throw_crypto_error("RSA-OAEP set-up failed");
  }

  std::string plaintext;
  plaintext.reserve(encrypted.size());
  unsigned char block[RSA_BLOCK_SIZE];
  for (std::size_t offset = 0; offset < encrypted.size(); offset += RSA_BLOCK_SIZE) {
    // Reset for each block: the call reads it as the buffer's capacity and overwrites it with the
    // plaintext length, at most 190 bytes with this padding.
    std::size_t length = sizeof(block);
    const auto* in = reinterpret_cast<const unsigned char*>(encrypted.data() + offset);
    if (EVP_PKEY_decrypt(ctx.get(), block, &length, in, RSA_BLOCK_SIZE) <= 0) throw_crypto_error("RSA decryption failed");
    plaintext.append(reinterpret_cast<const char*>(block), length);
  }
  return plaintext;
}

}  // namespace quorvane
