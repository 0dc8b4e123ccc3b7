/*
 * Hashes a byte string with OpenSSL's one-shot digest call and spells the result as lower-case
 * hex; both public functions differ only in the algorithm passed to the shared helper.
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace lv::test {

namespace {
std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) throw std::runtime_error("digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first, so byte 0x0A becomes "0a" with its leading zero.
    s.push_back(kHex[out[i] >> 4]);
    s.push_back(kHex[out[i] & 15]);
  }
  return s;
}
}  // namespace

std::string sha256_hex(std::string_view data) { return digest_hex(EVP_sha256(), data); }
std::string md5_hex(std::string_view data) { return digest_hex(EVP_md5(), data); }

}  // namespace lv::test
