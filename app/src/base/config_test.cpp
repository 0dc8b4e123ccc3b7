/*
 * Checks the derived configuration values against fixed examples, the build constants and files of
 * the source tree. The key and icon tests read under LV_SOURCE_DIR, so they need that tree when
 * they run. The key test encodes the committed file with its own base64 code, so a fault in the
 * program's encoder cannot hide itself.
 */
#include "base/config.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>

#include "lv_build_config.hpp"

namespace lv::config {
namespace {

TEST(Config, IdentifierReversesTheDomain) {
  EXPECT_EQ(identifier_for_domain("loomvault.example"), "example.loomvault.desktop");
  EXPECT_EQ(identifier_for_domain("www.loomvault.co.uk"), "uk.co.loomvault.www.desktop");
}

TEST(Config, OriginHasNoPortPathOrSlash) {
  EXPECT_EQ(web_app_origin(), "https://" + std::string(build::kWebAppHost));
}

TEST(Config, Versions) {
  EXPECT_EQ(parse_version("1.1.1"), (SemVer{1, 1, 1}));
  EXPECT_EQ(parse_version("10.0.23"), (SemVer{10, 0, 23}));
  // Covers too few and too many parts, a leading zero, a letter, a suffix, a sign and an empty
  // part.
  for (const char* bad : {"", "1.1", "1.1.1.1", "1.01.1", "1.a.1", "1.1.1-beta", "-1.1.1", "1..1"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(Config, UpdaterKeyIsTheBase64OfTheMinisignPublicKeyFile) {
  std::ifstream in(std::string(LV_SOURCE_DIR) + "/app/keys/updater.pub", std::ios::binary);
  std::stringstream file;
  file << in.rdbuf();
  const std::string text = file.str();
  // The key line follows the comment line; 56 characters leave out its line feed. If the file is
  // missing, npos + 1 wraps to 0 and the key line is empty, which the assertion below catches.
  const auto key_line = text.substr(text.find('\n') + 1, 56);
  const auto b64 = minisign_pubkey_file_base64(key_line);
  ASSERT_TRUE(b64);
  // 113 bytes: 56 of comment line, 56 of key and a last line feed. That makes 38 groups of four
  // characters.
  EXPECT_EQ(b64->size(), 152u);
  // The committed file and the configured key are the same key.
  EXPECT_EQ(key_line, build::kUpdaterPubkeyLine);
  // Base64 of the file itself, as the updater settings carry it.
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string enc;
  for (std::size_t i = 0; i < text.size(); i += 3) {
    // The casts keep bytes from 0x80 up from being sign-extended over their neighbours. Bytes past
    // the end count as zero and show as '=': 113 is 37 * 3 + 2, so one '=' closes the text.
    const unsigned n = (std::uint8_t(text[i]) << 16) |
                       ((i + 1 < text.size() ? std::uint8_t(text[i + 1]) : 0) << 8) |
                       (i + 2 < text.size() ? std::uint8_t(text[i + 2]) : 0);
    enc += alphabet[(n >> 18) & 63];
    enc += alphabet[(n >> 12) & 63];
    enc += i + 1 < text.size() ? alphabet[(n >> 6) & 63] : '=';
    enc += i + 2 < text.size() ? alphabet[n & 63] : '=';
  }
  EXPECT_EQ(*b64, enc);

  // In turn: empty, too short, a character outside the alphabet, and the right length without the
  // leading "Ed".
  for (const char* bad : {"", "RWSkoFQh", "RWSkoFQhPtl48AJRoComrmFpKk7fw3iwT8J+nBqJO7G53CiDqNEOCRK!",
                          "AAAkoFQhPtl48AJRoComrmFpKk7fw3iwT8J+nBqJO7G53CiDqNEOCRKZ"})
    EXPECT_FALSE(minisign_pubkey_file_base64(bad)) << bad;
}

// Every icon that the configuration lists is in app/, in the format its name says.
TEST(Config, ListedIconsExistInTheirFormats) {
  const auto c = shell_config();
  ASSERT_TRUE(c);
  ASSERT_EQ(c->icons.size(), 5u);
  for (const auto& name : c->icons) {
    std::ifstream in(std::string(LV_SOURCE_DIR) + "/app/" + name, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the reads below, which go up to byte 7.
    ASSERT_GE(bytes.size(), 8u) << name;
    // Big-endian: 00 00 10 00 gives 4096.
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t(std::uint8_t(bytes[at])) << 24 | std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
             std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint8_t(bytes[at + 3]);
    };
    // Signatures are built with explicit lengths, as the .ico one starts with a zero byte that
    // would end a plain C string. An .icns file also states its whole size in bytes 4 to 7, so a
    // truncated one fails.
    if (name.ends_with(".png"))
      EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << name;
    else if (name.ends_with(".ico"))
      EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\1\0", 4)) << name;
    else if (name.ends_with(".icns"))
      EXPECT_TRUE(bytes.starts_with("icns") && be32(4) == bytes.size()) << name;
    else
      ADD_FAILURE() << name;
  }
}

}  // namespace
}  // namespace lv::config
