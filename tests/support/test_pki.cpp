/*
 * Builds a two-level certificate chain in memory: a self-signed authority, then a server
 * certificate signed with the authority's key. Only the authority's certificate is written to
 * disk, as ca.pem; the keys stay in OpenSSL objects. make() does the work step by step, check()
 * turns a failed step into an exception, and release() frees whatever exists by then.
 */
#include "test_pki.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context names both certificates because "hash" is computed from the subject's key and
// "keyid" from the issuer. X509_add_ext stores a copy, so the extension is freed here.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when `issuer`
// is null), valid from an hour ago for a day.
X509* makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool authority) {
  X509* cert = X509_new();
  check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit, 0xff becoming 0x7f, so the serial encodes in 16 bytes without a leading
  // zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  // Hashes the public key, so the key must already be set.
  addExtension(cert, signer, NID_subject_key_identifier, "hash");
  if (authority) {
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    // Taken from the issuer's subject key identifier, so the authority has to be complete before
    // it signs.
    addExtension(cert, signer, NID_authority_key_identifier, "keyid");
    addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, signer, NID_key_usage, "critical,digitalSignature");
    addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    addExtension(cert, signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers all fields and extensions set above.
  check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

}  // namespace

TestPki::TestPki() {
  try {
    make();
  } catch (...) {
    // A constructor that throws gets no destructor call, so the partial state is freed here.
    release();
    throw;
  }
}

TestPki::~TestPki() { release(); }

void TestPki::make() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative, empty or unset TMPDIR falls back to /tmp. mkdtemp then replaces the X's in place,
  // so pattern holds the real path.
  std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/sv-test-pki-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  folder_ = pattern;
  caFile_ = folder_ / "ca.pem";

  caKey_ = EVP_EC_gen("P-256");
  serverKey_ = EVP_EC_gen("P-256");
  check(caKey_ != nullptr && serverKey_ != nullptr, "key generation");
  caCert_ = makeCertificate(caKey_, "Marlo Live test CA", nullptr, caKey_, true);
  serverCert_ = makeCertificate(serverKey_, "localhost", caCert_, caKey_, false);

  // The x mode fails if the file already exists.
  FILE* f = std::fopen(caFile_.c_str(), "wx");
  check(f != nullptr, "writing ca.pem");
  const bool written = PEM_write_X509(f, caCert_) == 1;
  std::fclose(f);
  check(written, "writing ca.pem");
}

// The OpenSSL free functions accept null, so this works after any step of make(). The error code
// keeps remove_all from throwing in the destructor.
void TestPki::release() {
  X509_free(serverCert_);
  X509_free(caCert_);
  EVP_PKEY_free(serverKey_);
  EVP_PKEY_free(caKey_);
  serverCert_ = caCert_ = nullptr;
  serverKey_ = caKey_ = nullptr;
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

}  // namespace testsupport
