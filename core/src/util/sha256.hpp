#pragma once
// SHA-256 and MD5 through OpenSSL, fed in pieces.
#include <cstddef>
#include <string>
#include <string_view>

namespace lv {

class Digest {
 public:
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // The digest as lower-case hex digits; the object starts over afterwards.
  std::string hex_digest();

 protected:
  explicit Digest(const void* md);  // an EVP_MD

 private:
  const void* md_;
  void* ctx_;  // EVP_MD_CTX
};

class Sha256 final : public Digest {
 public:
  Sha256();
};

class Md5 final : public Digest {
 public:
  Md5();
};

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The MD5 of `bytes` as 32 lower-case hex digits.
std::string md5_hex(std::string_view bytes);

}  // namespace lv
