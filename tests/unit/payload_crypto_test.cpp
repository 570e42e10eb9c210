/*
 * Checks the tolerant base64 decoder and the RSA code that opens payloads sealed in blocks. The
 * round trips seal text with the public key through a test helper, then decrypt it with the
 * private key and compare bytes. The failure cases separate two kinds of error: input of the wrong
 * form gives invalid_argument, while blocks that do not open give CryptoError.
 */
#include "quorvane/services/payload_crypto.h"
#include "quorvane/util/base64.h"
#include "support/payload_sealing.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

using quorvane::CryptoError;
using quorvane::decrypt_chunked_base64;
using quorvane::generate_rsa_keypair;
using quorvane::RsaKeyPair;
using quorvane::util::decode_base64_lenient;
using quorvane::testing::encode_base64;
using quorvane::testing::encrypt_chunked_base64;

namespace {

TEST(LenientBase64, DecodesTheWayTheServiceExpects) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  for (const Case& c : {
           Case{"", ""},
           Case{"QUJD", "ABC"},
           Case{"QUI=", "AB"},
           Case{"QQ==", "A"},
           Case{"QU\r\nJD\n", "ABC"},          // line breaks are skipped
           Case{" Q U J D ", "ABC"},           // so are blanks
           Case{"Q-U_J.D", "ABC"},             // and any other character outside the alphabet
           Case{"QQ==QUJD", "A"},              // the padding that completes a group ends the text
           Case{"=QUJD", "ABC"},               // padding where none can be is skipped
           Case{"QUI=garbage", "AB"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64_lenient(c.text), c.bytes);
  }
}

TEST(LenientBase64, RefusesIncompleteGroupsAndNonAscii) {
  // "QUJDR" leaves one character after a full group, the next two lack padding, and the last holds
  // bytes beyond ASCII, which are refused rather than skipped.
  for (const char* text : {"QUJDR", "QUI", "QQ=", "QUJ\xc3\xa9"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(decode_base64_lenient(text), std::invalid_argument);
  }
}

// Generating an RSA key is slow, so the suite makes one pair before its first test and frees it
// after the last; tests get it as const because they share it.
class PayloadCryptoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pair_ = new RsaKeyPair(generate_rsa_keypair()); }
  static void TearDownTestSuite() { delete pair_; }
  static const RsaKeyPair& pair() { return *pair_; }

 private:
  static inline RsaKeyPair* pair_ = nullptr;
};

TEST_F(PayloadCryptoTest, PublicKeyIsPemSubjectPublicKeyInfoOfRsa2048WithExponent65537) {
  const std::string& pem = pair().public_key_pem;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_NE(pem.find("-----END PUBLIC KEY-----"), std::string::npos);
  // The BIO reads straight from the string's buffer without copying, so pem must outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
  BIGNUM* exponent = nullptr;
  // With a null pointer passed in, OpenSSL allocates the number, and the caller has to free it.
  ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
  EXPECT_EQ(BN_get_word(exponent), 65537u);
  BN_free(exponent);

  EXPECT_NE(generate_rsa_keypair().public_key_pem, pem);  // a fresh key every time
}

TEST_F(PayloadCryptoTest, DecryptsEveryBlockAndJoinsThemAsBytes) {
  // "é" and "東" straddle block boundaries when cut every 7 bytes.
  std::string text = R"([{"name":"Café 東京","index":1},{"name":"second"}])";
  // The text is 53 bytes long, so pieces of 7 give eight blocks and a piece of 190 gives one.
  // Turning each block into text before joining would spoil characters cut in two.
  for (std::size_t piece : {std::size_t{7}, std::size_t{190}}) {
    SCOPED_TRACE(piece);
    std::string sealed = encrypt_chunked_base64(pair().public_key_pem, text, piece);
    EXPECT_EQ(decrypt_chunked_base64(pair().private_key, sealed), text);
  }
  // Line breaks inside the base64 text change nothing.
  std::string sealed = encrypt_chunked_base64(pair().public_key_pem, text);
  std::string wrapped;
  for (std::size_t i = 0; i < sealed.size(); i += 76) wrapped += sealed.substr(i, 76) + "\r\n";
  EXPECT_EQ(decrypt_chunked_base64(pair().private_key, wrapped), text);
}

TEST_F(PayloadCryptoTest, EmptyPayloadIsNoBytes) { EXPECT_EQ(decrypt_chunked_base64(pair().private_key, ""), ""); }

TEST_F(PayloadCryptoTest, LengthThatIsNotWholeBlocksIsRefusedBeforeDecrypting) {
  // One byte either side of a 256-byte block, and one short of two blocks. Another exception type
  // would escape the catch and fail the test as well.
  for (std::size_t length : {255u, 257u, 511u}) {
    SCOPED_TRACE(length);
    try {
      decrypt_chunked_base64(pair().private_key, encode_base64(std::string(length, 'x')));
      FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Invalid encrypted payload length");
    }
  }
}

TEST_F(PayloadCryptoTest, ForeignKeyOrDamagedBlockFailsWithoutPartialPlaintext) {
  std::string text(400, 'n');  // three blocks
  RsaKeyPair other = generate_rsa_keypair();
  EXPECT_THROW(decrypt_chunked_base64(pair().private_key, encrypt_chunked_base64(other.public_key_pem, text)), CryptoError);

  std::string blocks = decode_base64_lenient(encrypt_chunked_base64(pair().public_key_pem, text));
  // Byte 522 lies in the third block (512 to 767), so the first two are intact, yet the call must
  // throw instead of returning their text.
  blocks[2 * 256 + 10] ^= 0x01;  // the last block only
  EXPECT_THROW(decrypt_chunked_base64(pair().private_key, encode_base64(blocks)), CryptoError);

  // Incomplete base64 fails while decoding, hence the other exception type.
  EXPECT_THROW(decrypt_chunked_base64(pair().private_key, "QUJ"), std::invalid_argument);
}

}  // namespace
