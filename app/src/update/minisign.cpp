/*
 * Parses minisign keys and signatures and checks data against them with OpenSSL. The parsers split
 * the text into lines, decode each base64 line to an exact length and copy fixed ranges into plain
 * structs, so nothing they return points into the input. `verify` then works on those structs
 * alone: key id, signature over the data or its digest, global signature over the trusted comment,
 * and last the version that comment states. Failures come back as short texts.
 */
#include "update/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "util/base64.hpp"

namespace lv::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The lines of a text; a final line feed ends the last line, a carriage return before a line
// feed is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
  // text gives no lines, while an empty line in the middle counts as one.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
  }
  return lines;
}

// Checking the length here lets the callers copy from fixed offsets without bounds checks of their
// own.
std::optional<std::vector<std::uint8_t>> decode_exact(std::string_view text, std::size_t size) {
  auto bytes = base64::decode(text);
  if (!bytes || bytes->size() != size) return std::nullopt;
  return bytes;
}

// `sig` must point at 64 bytes; the length is not passed in.
bool ed25519_verify(const MinisignKey& key, const std::uint8_t* sig, std::string_view message) {
  using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
  using CtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  PkeyPtr pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()),
      EVP_PKEY_free);
  CtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !ctx) return false;
  // The digest argument stays null because Ed25519 does its own hashing. OpenSSL verifies it only
  // in one call, so the message has to be in memory as a whole.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  // Only 1 means a match; 0 and negative results both count as a refusal.
  return EVP_DigestVerify(ctx.get(), sig, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char out[64];
  unsigned int len = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 64)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), 64);
}

}  // namespace

std::expected<MinisignKey, std::string> parse_key_line(std::string_view line) {
  const auto raw = decode_exact(line, 42);
  if (!raw || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected(std::string("the public key is malformed"));
  MinisignKey key;
  // The 42 bytes split into 2 for the algorithm, 8 for the key id and 32 for the key, hence the
  // offsets 2 and 10.
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.public_key.begin());
  return key;
}

std::expected<MinisignKey, std::string> parse_key_setting(std::string_view base64_file) {
  const auto file = base64::decode(base64_file);
  if (!file) return std::unexpected(std::string("the public key is malformed"));
  // Needs a name of its own: `lines` holds views into it until the key line is parsed.
  const std::string text(file->begin(), file->end());
  const auto lines = split_lines(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string("the public key is malformed"));
  return parse_key_line(lines[1]);
}

std::expected<MinisignSignature, std::string> parse_signature(std::string_view text) {
  const auto lines = split_lines(text);
  const auto malformed = [] { return std::unexpected(std::string("the signature is malformed")); };
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return malformed();
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74; the global signature line is
  // the bare 64 bytes.
  const auto raw = decode_exact(lines[1], 74);
  const auto global = decode_exact(lines[3], 64);
  if (!raw || !global || (*raw)[0] != 'E') return malformed();
  MinisignSignature sig;
  if ((*raw)[1] == 'D')
    sig.prehashed = true;
  else if ((*raw)[1] != 'd')
    return malformed();
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Kept without its prefix, because the global signature covers only the text after it and
  // `verify` rebuilds the signed bytes from this string.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

// "timestamp:1\tversion:1.2.0" gives "1.2.0". A second version part gives nothing even when it
// repeats the same version, so the caller never has to choose between two.
std::optional<std::string> signed_version(std::string_view comment) {
  std::optional<std::string> found;
  while (true) {
    const auto tab = comment.find('\t');
    const auto part = comment.substr(0, tab);
    if (part.starts_with("version:")) {
      if (found) return std::nullopt;  // stated twice
      found = std::string(part.substr(8));
    }
    if (tab == std::string_view::npos) break;
    comment.remove_prefix(tab + 1);
  }
  return found;
}

std::expected<void, std::string> verify(std::string_view data, const MinisignSignature& sig,
                                        const MinisignKey& key,
                                        std::optional<std::string_view> required_version) {
  if (sig.key_id != key.key_id)
    return std::unexpected(std::string("the signature was made with another key"));
  // Declared outside the block because `data` becomes a view into it and is used after the block
  // ends.
  std::string digest;
  if (sig.prehashed) {
    auto d = blake2b512(data);
    if (!d) return std::unexpected(std::string("the signature could not be checked"));
    digest = std::move(*d);
    data = digest;
  }
  if (!ed25519_verify(key, sig.signature.data(), data))
    return std::unexpected(std::string("the signature does not match the package"));
  // The global signature signs the 64 raw signature bytes followed by the comment, which ties the
  // comment to this one signature: it can't be moved to another.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (!ed25519_verify(key, sig.global_signature.data(), signed_comment))
    return std::unexpected(std::string("the trusted comment of the signature is not signed"));
  // Must stay after the global signature check; before it, the comment is just text that anyone
  // could have edited.
  if (required_version) {
    const auto v = signed_version(sig.trusted_comment);
    if (!v) return std::unexpected(std::string("the signature does not state the version"));
    if (*v != *required_version) return std::unexpected(std::string("the signature is for another version"));
  }
  return {};
}

}  // namespace lv::update
