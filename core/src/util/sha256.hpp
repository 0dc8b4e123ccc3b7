#pragma once
// SHA-256 through OpenSSL, fed in pieces.
#include <cstddef>
#include <string>
#include <string_view>

namespace lv {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as 64 lower-case hex digits; the object starts over afterwards.
  std::string hex_digest();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace lv
