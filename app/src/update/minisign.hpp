#pragma once
// Verification of minisign signatures (Ed25519; "ED" signatures sign the BLAKE2b-512 digest of
// the data, "Ed" signatures the data itself). The trusted comment is covered by a second, global
// signature.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace lv::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key line of a public-key file ("RW..."; 42 bytes: "Ed", key id, key).
std::expected<MinisignKey, std::string> parse_key_line(std::string_view line);
// The standard base64 text of a whole public-key file (comment line and key line), as the
// updater settings hold it.
std::expected<MinisignKey, std::string> parse_key_setting(std::string_view base64_file);

// The text of a signature file: untrusted comment, signature line, trusted comment, global
// signature line.
std::expected<MinisignSignature, std::string> parse_signature(std::string_view text);

// Checks the signature of `data` against `key`: algorithm, key id, the signature itself and the
// global signature over the trusted comment. With `required_version`, the trusted comment must
// also state exactly that version (a tab-separated part "version:<v>").
std::expected<void, std::string> verify(std::string_view data, const MinisignSignature& sig,
                                        const MinisignKey& key,
                                        std::optional<std::string_view> required_version);

// The version stated in a trusted comment, if exactly one is stated.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace lv::update
