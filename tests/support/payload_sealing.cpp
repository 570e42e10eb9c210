/*
 * Seals text with RSA: it reads a PEM key, encrypts the plaintext piece by piece under one
 * context, and base64-encodes the joined blocks in a single pass, so no padding characters land
 * between blocks. The OpenSSL objects sit in unique_ptrs, so a throw on a bad key or a failed
 * encryption still frees them. Empty plaintext gives an empty string.
 */
#include "support/payload_sealing.h"

#include <QByteArray>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace quorvane::testing {

std::string encode_base64(std::string_view bytes) {
  return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

std::string encrypt_chunked_base64(std::string_view public_key_pem, std::string_view plaintext, std::size_t piece_size) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(public_key_pem.data(), static_cast<int>(public_key_pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key) throw std::invalid_argument("Not a PEM public key");
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
    throw std::runtime_error("RSA-OAEP set-up failed");
  }
  std::string encrypted;
  // With pieces of 190, 400 bytes are cut into 190, 190 and 20. A 2048-bit key turns each into 256
  // bytes, of which OAEP with SHA-256 takes 66, so 190 is the largest piece that fits.
  for (std::size_t offset = 0; offset < plaintext.size(); offset += piece_size) {
    std::string_view piece = plaintext.substr(offset, piece_size);
    std::size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(piece.data());
    // A null output asks for the largest possible size; the second call stores the real one, hence
    // the resize.
    if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, in, piece.size()) <= 0) throw std::runtime_error("RSA encryption failed");
    std::string block(length, '\0');
    if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(block.data()), &length, in, piece.size()) <= 0) {
      throw std::runtime_error("RSA encryption failed");
    }
    block.resize(length);
    encrypted += block;
  }
  return encode_base64(encrypted);
}

}  // namespace quorvane::testing
