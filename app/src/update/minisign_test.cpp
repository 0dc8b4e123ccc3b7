/*
 * Tests the parsers and `verify` together, first with signatures made on the spot by a test
 * signer, then with stored files, and last with malformed keys. The table rows go through `check`,
 * which takes the same steps as a caller would: parse the signature, parse the key setting,
 * verify. Expected errors are compared word for word, so changing a message in the code means
 * changing it here.
 */
#include "update/minisign.hpp"

#include <gtest/gtest.h>

#include "minisign_signer.hpp"
#include "temp_dir.hpp"
#include "util/base64.hpp"

namespace lv::update {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(LV_SOURCE_DIR) / "app/src/update/testdata";

// Errors of parsing and of verifying come back the same way, so one table can hold both kinds.
std::expected<void, std::string> check(std::string_view data, std::string_view sig_text,
                                       const test::MinisignSigner& key,
                                       std::optional<std::string_view> version) {
  auto sig = parse_signature(sig_text);
  if (!sig) return std::unexpected(sig.error());
  auto k = parse_key_setting(key.pubkey_setting());
  if (!k) return std::unexpected(k.error());
  return verify(data, *sig, *k, version);
}

TEST(Minisign, SignaturesAreJudged) {
  const test::MinisignSigner key;
  const test::MinisignSigner other;
  const std::string data = "package bytes";
  const std::string good = key.sign(data, "timestamp:1\tversion:1.2.0");

  // The trusted comment changed after signing.
  std::string changed_comment = good;
  // Both texts are 13 characters long, so only the version changes. The row that uses this asks
  // for 1.3.0, which the edited comment does state; the global signature is what must refuse it.
  changed_comment.replace(changed_comment.find("version:1.2.0"), 13, "version:1.3.0");
  // A signature line that is not base64.
  std::string bad_base64 = good;
  // The line feed is at n and the signature line starts at n + 1, so n + 3 is its third character.
  bad_base64[bad_base64.find('\n') + 3] = '*';

  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    // The view is only ever set from string literals, which outlive the table.
    std::optional<std::string_view> version;
    std::optional<std::string> error;
  };
  // In the last row the search for a line feed starts at size - 2 to step over the one that ends
  // the text, so the cut removes the whole fourth line. Without that step only the final line feed
  // would go, and the four lines would still parse.
  const Case cases[] = {
      {"prehashed", data, good, "1.2.0", std::nullopt},
      {"plain", data, key.sign(data, "version:1.2.0", false), "1.2.0", std::nullopt},
      {"version not required", data, key.sign(data, "timestamp:1"), std::nullopt, std::nullopt},
      {"other key", data, other.sign(data, "version:1.2.0"), "1.2.0",
       "the signature was made with another key"},
      {"flipped byte", "package bytez", good, "1.2.0", "the signature does not match the package"},
      {"flipped byte, plain", "package bytez", key.sign(data, "version:1.2.0", false), "1.2.0",
       "the signature does not match the package"},
      {"changed comment", data, changed_comment, "1.3.0",
       "the trusted comment of the signature is not signed"},
      {"version missing", data, key.sign(data, "timestamp:1\tfile:x"), "1.2.0",
       "the signature does not state the version"},
      {"version different", data, key.sign(data, "version:1.2.1"), "1.2.0",
       "the signature is for another version"},
      {"version stated twice", data, key.sign(data, "version:1.2.0\tversion:1.2.0"), "1.2.0",
       "the signature does not state the version"},
      {"bad base64", data, bad_base64, "1.2.0", "the signature is malformed"},
      {"three lines", data, good.substr(0, good.rfind('\n', good.size() - 2)), "1.2.0",
       "the signature is malformed"},
  };
  for (const auto& c : cases) {
    const auto r = check(c.data, c.sig, key, c.version);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    }
  }
}

TEST(Minisign, SignaturesOfTheMinisignProgramVerify) {
  const std::string data = test::read_file(kFixtures / "package.bin");
  const std::string pub = test::read_file(kFixtures / "minisign.pub");
  auto key = parse_key_setting(base64::encode(pub));
  ASSERT_TRUE(key) << key.error();
  // The two files cover both kinds of signature over the same data: the first is prehashed, the
  // legacy one signs the data itself.
  for (const char* file : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
    auto sig = parse_signature(test::read_file(kFixtures / file));
    ASSERT_TRUE(sig) << file;
    EXPECT_EQ(sig->prehashed, std::string(file) == "package.bin.minisig");
    EXPECT_TRUE(verify(data, *sig, *key, "1.2.0")) << file;
    EXPECT_FALSE(verify(data + "x", *sig, *key, "1.2.0")) << file;
    // Data and signature are good here; only the version asked for differs from the one in the
    // signed comment.
    EXPECT_FALSE(verify(data, *sig, *key, "1.2.1")) << file;
  }
}

TEST(Minisign, MalformedKeysAreRefused) {
  const test::MinisignSigner key;
  EXPECT_TRUE(parse_key_setting(key.pubkey_setting()));
  EXPECT_TRUE(parse_key_line(key.key_line()));
  // In order: text that is not base64, a file with the comment line alone, a file whose key line
  // decodes to 3 bytes instead of 42, and a bare key line where a whole encoded file is expected.
  for (const std::string& bad : {std::string("not base64!"), base64::encode("untrusted comment: x\n"),
                                 base64::encode("untrusted comment: x\nRWQk\n"), key.key_line()}) {
    const auto r = parse_key_setting(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "the public key is malformed") << bad;
  }
}

}  // namespace
}  // namespace lv::update
