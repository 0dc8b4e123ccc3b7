/*
 * Wraps OpenSSL's digest contexts: Sha256 and Md5 only choose the algorithm, and Digest does the
 * work. The constructor readies the context, update feeds it and hex_digest finishes it and
 * readies it again. A failing OpenSSL call goes to fatal instead of being returned to the caller.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include "util/fatal.hpp"
#include "util/hex.hpp"

namespace lv {

namespace {

// One fetched implementation per algorithm for the whole run: an implicit fetch on every file
// costs more than hashing a small one.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  // The fetched object is never freed, as the callers keep it in a static for the rest of the run.
  // If the fetch fails, OpenSSL's built-in method object serves instead.
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}

const EVP_MD* sha256_md() {
  static const EVP_MD* md = fetched("SHA256", EVP_sha256());
  return md;
}

const EVP_MD* md5_md() {
  static const EVP_MD* md = fetched("MD5", EVP_md5());
  return md;
}

EVP_MD_CTX* as_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

void check(int ok) {
  if (ok != 1) fatal("a digest could not be computed");  // only when out of memory
}

}  // namespace

Digest::Digest(const void* md) : md_(md), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) fatal("a digest context could not be allocated");
  check(EVP_DigestInit_ex(as_ctx(ctx_), static_cast<const EVP_MD*>(md_), nullptr));
}

Digest::~Digest() { EVP_MD_CTX_free(as_ctx(ctx_)); }

void Digest::update(const void* data, std::size_t size) {
  // An empty string_view may have a null data pointer, so nothing is passed on for size 0.
  if (size != 0) check(EVP_DigestUpdate(as_ctx(ctx_), data, size));
}

std::string Digest::hex_digest() {
  // Room for the longest digest OpenSSL has; `len` then tells how much is used, 32 bytes for
  // SHA-256 or 16 for MD5.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(as_ctx(ctx_), digest, &len));
  std::string out = hex_lower(std::span(digest, len));
  // A finished context takes no more data until it is initialised again.
  check(EVP_DigestInit_ex(as_ctx(ctx_), static_cast<const EVP_MD*>(md_), nullptr));
  return out;
}

Sha256::Sha256() : Digest(sha256_md()) {}
Md5::Md5() : Digest(md5_md()) {}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string md5_hex(std::string_view bytes) {
  Md5 h;
  h.update(bytes);
  return h.hex_digest();
}

}  // namespace lv
