/*
 * Builds a throwaway two-level certificate chain in memory with OpenSSL and hands it to Qt. A
 * self-signed CA comes first, because its certificate and key then sign the server's. Both
 * certificates and the server key cross into Qt as PEM text, while the CA's key is dropped once
 * signing is done. An OpenSSL or import failure that is checked surfaces as an exception naming
 * the step.
 */
#include "support/test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace quorvane::testing {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("Test PKI: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// The context lets values such as "hash" and "keyid" be computed from the subject and issuer
// certificates, so the subject's public key must be set beforehand.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

Cert make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial, bool is_ca) {
  Cert cert(X509_new(), X509_free);
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates small clock differences, until 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quorvane tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer the certificate signs itself, so its subject must be filled in before it is
  // copied as the issuer name.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (is_ca) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    // Copies the issuer's subject key identifier, which the CA branch added.
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field above; success returns the
  // signature's length.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
  return cert;
}

QByteArray certificate_pem(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate export");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  // Copies the bytes, since the buffer goes away with the BIO.
  return QByteArray(data, size);
}

QByteArray key_pem(EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key export");
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return QByteArray(data, size);
}

TestPki make_pki() {
  Key ca_key = make_key();
  Cert ca = make_certificate(ca_key.get(), "Quorvane Test CA", nullptr, nullptr, 1, true);
  Key server_key = make_key();
  Cert server = make_certificate(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), 2, false);
  TestPki pki{QSslCertificate(certificate_pem(ca.get())), QSslCertificate(certificate_pem(server.get())),
              QSslKey(key_pem(server_key.get()), QSsl::Ec)};
  // Qt reports unreadable PEM as a null object, not an exception.
  check(!pki.ca.isNull() && !pki.server_certificate.isNull() && !pki.server_key.isNull(), "Qt import");
  return pki;
}

}  // namespace

const TestPki& test_pki() {
  // Built on first use; if that throws, the next call tries again.
  static const TestPki pki = make_pki();
  return pki;
}

}  // namespace quorvane::testing
