#include "util/sha256.hpp"

#include <openssl/evp.h>

#include "util/fatal.hpp"

namespace lv {

namespace {

// One fetched implementation for the whole run: an implicit fetch on every file costs more than
// hashing a small one.
const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md != nullptr ? md : EVP_sha256();
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void check(int ok) {
  if (ok != 1) fatal("SHA-256 could not be computed");  // only when out of memory
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("SHA-256 context could not be allocated");
  check(EVP_DigestInit_ex(as_ctx(ctx_), sha256_md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (size != 0) check(EVP_DigestUpdate(as_ctx(ctx_), data, size));
}

std::string Sha256::hex_digest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(as_ctx(ctx_), digest, &len));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  check(EVP_DigestInit_ex(as_ctx(ctx_), sha256_md(), nullptr));
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace lv
