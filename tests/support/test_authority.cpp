/*
 * Makes a self-signed authority certificate and signs server certificates with its key, all in
 * memory. Both kinds start in make_cert, which fills in serial, validity, public key and subject;
 * the caller then sets the issuer, adds the extensions and signs. Signing has to come last,
 * because the signature covers the fields set before it. Failed checks end in an exception.
 */
#include "test_authority.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace lv::test {

void X509Free::operator()(X509* x) const { X509_free(x); }
void PkeyFree::operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test authority: ") + what);
}

PkeyPtr make_key() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

// Builds an extension from OpenSSL's text form of its value. Both certificates go into the context
// because some values are computed from them: "hash" from the subject's public key, "keyid:always"
// from the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "extension");
  const int ok = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so ext is freed here in either case, before check can throw.
  X509_EXTENSION_free(ext);
  check(ok == 1, "add extension");
}

X509Ptr make_cert(EVP_PKEY* subject_key, const std::string& common_name) {
  X509Ptr cert(X509_new());
  check(cert != nullptr, "certificate");
  // Version numbers count from zero: 2 means X.509 v3, the version that has extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  // BN_bin2bn reads the highest byte first, so this keeps the serial below 2^127; its DER form
  // then fits 16 bytes without a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr, "serial");
  BN_free(bn);
  // Starts an hour ago, so that a clock running slightly behind does not find the certificate not
  // yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  check(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_X509(bio, cert) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own memory, so the text is copied before BIO_free.
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

TestAuthority::TestAuthority() {
  ca_key_ = make_key();
  ca_cert_ = make_cert(ca_key_.get(), "Loomvault Test Authority");
  // The issuer is the certificate's own subject, and its own key signs it below: a root.
  check(X509_set_issuer_name(ca_cert_.get(), X509_get_subject_name(ca_cert_.get())) == 1, "issuer");
  add_ext(ca_cert_.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca_cert_.get(), ca_cert_.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // issue depends on this one: "keyid:always" takes the identifier from the authority's
  // certificate and fails when there is none.
  add_ext(ca_cert_.get(), ca_cert_.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca_cert_.get(), ca_key_.get(), EVP_sha256()) > 0, "sign");
  ca_pem_ = to_pem(ca_cert_.get());
}

IssuedCertificate TestAuthority::issue(const std::vector<std::string>& host_names) const {
  IssuedCertificate out;
  out.key = make_key();
  out.cert = make_cert(out.key.get(), "127.0.0.1");
  check(X509_set_issuer_name(out.cert.get(), X509_get_subject_name(ca_cert_.get())) == 1, "issuer");
  // The names a client compares with the host it connects to. A host name "a.test" adds
  // ",DNS:a.test"; since commas separate the entries, a host name must not contain one.
  std::string san = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const std::string& h : host_names) san += ",DNS:" + h;
  add_ext(out.cert.get(), ca_cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(out.cert.get(), ca_cert_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(out.cert.get(), ca_cert_.get(), NID_ext_key_usage, "serverAuth");
  add_ext(out.cert.get(), ca_cert_.get(), NID_subject_alt_name, san);
  add_ext(out.cert.get(), ca_cert_.get(), NID_authority_key_identifier, "keyid:always");
  check(X509_sign(out.cert.get(), ca_key_.get(), EVP_sha256()) > 0, "sign");
  out.cert_pem = to_pem(out.cert.get());
  out.key_pem = to_pem(out.key.get());
  return out;
}

}  // namespace lv::test
