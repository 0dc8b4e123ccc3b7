/*
 * Produces minisign public keys and signature files from a fresh Ed25519 key and a random key id.
 * The id goes into both the key line and the signature line, which is how a verifier pairs them. A
 * signature file carries two signatures made by raw_sign: one over the data or its digest, one
 * that binds the trusted comment to the first.
 */
#include "minisign_signer.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "util/base64.hpp"

namespace lv::test {

MinisignSigner::MinisignSigner() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
    throw std::runtime_error("cannot make an Ed25519 key");
  EVP_PKEY_CTX_free(ctx);
  RAND_bytes(key_id.data(), static_cast<int>(key_id.size()));
}

MinisignSigner::~MinisignSigner() { EVP_PKEY_free(key_); }

std::string MinisignSigner::key_line() const {
  unsigned char pk[32];
  size_t len = sizeof pk;
  EVP_PKEY_get_raw_public_key(key_, pk, &len);
  // 42 bytes before base64: the two-letter tag, 8 bytes of key id and the 32-byte public key.
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  raw.append(reinterpret_cast<const char*>(pk), len);
  return base64::encode(raw);
}

std::string MinisignSigner::pubkey_setting() const {
  return base64::encode("untrusted comment: minisign public key\n" + key_line() + "\n");
}

std::string MinisignSigner::raw_sign(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  // Ed25519 does its own hashing, so the digest argument has to be null and the message is signed
  // in one call, without updates.
  if (!ctx || EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    throw std::runtime_error("cannot sign");
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<const char*>(sig), len);
}

std::string MinisignSigner::sign(std::string_view data, std::string_view comment, bool prehashed) const {
  std::string message(data);
  if (prehashed) {
    unsigned char digest[64];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), digest, &n, EVP_blake2b512(), nullptr);
    message.assign(reinterpret_cast<const char*>(digest), n);
  }
  const std::string sig = raw_sign(message);
  std::string line = prehashed ? "ED" : "Ed";
  line.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
  line += sig;
  // Covers the bare 64 signature bytes, without tag and key id, followed by the comment; a change
  // to either makes this second signature fail.
  const std::string global = raw_sign(sig + std::string(comment));
  return "untrusted comment: signature from minisign secret key\n" + base64::encode(line) +
         "\ntrusted comment: " + std::string(comment) + "\n" + base64::encode(global) + "\n";
}

}  // namespace lv::test
