#pragma once
// A certificate authority made at test time, and server certificates issued by it, for HTTPS
// servers on this machine. Keys are P-256, so making them takes a few milliseconds.
#include <memory>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace lv::test {

struct X509Free {
  void operator()(X509* x) const;
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct IssuedCertificate {
  X509Ptr cert;
  PkeyPtr key;
  std::string cert_pem;
  std::string key_pem;
};

class TestAuthority {
 public:
  // Throws std::runtime_error when OpenSSL fails.
  TestAuthority();

  const std::string& ca_pem() const { return ca_pem_; }

  // A server certificate for 127.0.0.1, ::1, localhost and `host_names`, valid for a day.
  IssuedCertificate issue(const std::vector<std::string>& host_names = {}) const;

 private:
  X509Ptr ca_cert_;
  PkeyPtr ca_key_;
  std::string ca_pem_;
};

}  // namespace lv::test
