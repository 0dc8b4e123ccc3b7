#pragma once
// Makes minisign keys and signatures for tests: a fresh Ed25519 key per signer, signature files
// in the format the minisign program writes.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace lv::test {

class MinisignSigner {
 public:
  MinisignSigner();
  ~MinisignSigner();
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  // The key line of the public-key file ("RW...").
  std::string key_line() const;
  // The standard base64 text of the whole public-key file.
  std::string pubkey_setting() const;
  // A signature file; "ED" (the BLAKE2b-512 digest signed) unless `prehashed` is false.
  std::string sign(std::string_view data, std::string_view trusted_comment, bool prehashed = true) const;

  std::array<std::uint8_t, 8> key_id{};

 private:
  std::string raw_sign(std::string_view message) const;
  EVP_PKEY* key_ = nullptr;
};

}  // namespace lv::test
