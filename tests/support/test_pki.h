// A throwaway certificate authority and a server certificate for "localhost" and 127.0.0.1,
// made with OpenSSL when a test runs, in a private temporary folder (0700, from mkdtemp) that is
// removed with the object. Nothing is ever read from or written to a shared place, and no key
// outlives the test.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>

namespace testsupport {

class TestPki {
 public:
  TestPki();  // throws std::runtime_error when OpenSSL fails
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::filesystem::path& folder() const { return folder_; }
  const std::filesystem::path& caFile() const { return caFile_; }  // PEM, what clients trust
  X509* serverCertificate() const { return serverCert_; }
  EVP_PKEY* serverKey() const { return serverKey_; }

 private:
  void make();
  void release();  // also tears down a half-made one

  std::filesystem::path folder_;
  std::filesystem::path caFile_;
  EVP_PKEY* caKey_ = nullptr;
  X509* caCert_ = nullptr;
  EVP_PKEY* serverKey_ = nullptr;
  X509* serverCert_ = nullptr;
};

}  // namespace testsupport
