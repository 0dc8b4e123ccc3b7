/*
 * Runs `read_manifest` over a table of manifests built as text, and `is_newer` over pairs of
 * versions. Two lambdas assemble the JSON, so a row need only state what differs from a good
 * manifest and what should come back. The table is read for linux-x86_64 with 1.1.1 as the current
 * version, whatever processor the tests are built for.
 */
#include "update/manifest.hpp"

#include <gtest/gtest.h>

#include "minisign_signer.hpp"
#include "util/base64.hpp"

namespace lv::update {
namespace {

TEST(Manifest, ReadsTheReleaseOfThisPlatform) {
  const test::MinisignSigner key;
  const std::string sig = base64::encode(key.sign("x", "version:1.2.0"));
  // `size` is pasted in without quotes and so arrives as a JSON number; the address and signature
  // are quoted as they are and must hold nothing that needs escaping.
  const auto entry = [&](std::string_view url, std::string_view size, std::string_view s) {
    return "{\"url\":\"" + std::string(url) + "\",\"size\":" + std::string(size) + ",\"signature\":\"" +
           std::string(s) + "\"}";
  };
  const std::string good_entry = entry("https://dl.example/p.tar.gz", "10", sig);
  // The extra `notes` key makes the good rows also show that an undeclared key is ignored.
  const auto doc = [&](std::string_view version, const std::string& platforms) {
    return "{\"version\":\"" + std::string(version) + "\",\"notes\":[1],\"platforms\":{" + platforms + "}}";
  };
  const config::SemVer current{1, 1, 1};

  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> error;  // nullopt: ok
    // Looked at only in rows without an error; false means the call succeeds but holds no release.
    bool update = true;
  };
  const std::string mine = "\"linux-x86_64\":";
  // The empty linux-aarch64 entry in the first row would fail if it were read, so it shows that
  // other platforms' entries are left alone. The row for 1.0.9 has no entries and still succeeds,
  // because versions are compared before the platform is looked up. The last row is 65537 spaces,
  // one byte over the limit, and gets the size error rather than a JSON one.
  const Case cases[] = {
      {"newer", doc("1.2.0", "\"linux-aarch64\":{}," + mine + good_entry), std::nullopt},
      {"same version", doc("1.1.1", mine + good_entry), std::nullopt, false},
      {"older version, no entry", doc("1.0.9", ""), std::nullopt, false},
      {"no entry", doc("1.2.0", "\"linux-aarch64\":" + good_entry),
       "the update manifest has no package for linux-x86_64"},
      {"bad version", doc("1.2", mine + good_entry),
       "the update manifest is malformed: version \"1.2\" is malformed"},
      {"pre-release", doc("1.2.0-rc1", mine + good_entry),
       "the update manifest is malformed: version \"1.2.0-rc1\" is malformed"},
      {"missing size", doc("1.2.0", mine + "{\"url\":\"https://a/b\",\"signature\":\"" + sig + "\"}"),
       "the update manifest is malformed: missing field `size` at line 1 column "},
      {"plain http", doc("1.2.0", mine + entry("http://dl.example/p", "10", sig)),
       "the update manifest is malformed: the package address is not https"},
      {"size 0", doc("1.2.0", mine + entry("https://a/b", "0", sig)),
       "the update manifest is malformed: the package size is out of range"},
      {"size over the cap", doc("1.2.0", mine + entry("https://a/b", "999999999999", sig)),
       "the update manifest is malformed: the package size is out of range"},
      {"signature not base64", doc("1.2.0", mine + entry("https://a/b", "10", "%%")),
       "the update manifest is malformed: the signature is not base64"},
      {"signature not minisign", doc("1.2.0", mine + entry("https://a/b", "10", base64::encode("hello"))),
       "the update manifest is malformed: the signature is malformed"},
      {"platform twice", doc("1.2.0", mine + good_entry + "," + mine + good_entry), ""},
      {"version twice", "{\"version\":\"1.2.0\",\"version\":\"1.3.0\",\"platforms\":{}}", ""},
      {"not json", "{\"version\":", ""},
      {"array", "[]", "the update manifest is malformed: it is not an object"},
      {"too large", std::string(kManifestMaxBytes + 1, ' '),
       "the update manifest is malformed: it is too large"},
  };
  for (const auto& c : cases) {
    const auto r = read_manifest(c.text, "linux-x86_64", current);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      // An empty text stands for any malformed manifest; a text ending in a space for its prefix.
      const std::string expected = c.error->empty() ? "the update manifest is malformed: " : *c.error;
      if (expected.ends_with(' '))
        EXPECT_TRUE(r.error().starts_with(expected)) << c.name << ": " << r.error();
      else
        EXPECT_EQ(r.error(), expected) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    // `r` says whether the manifest could be read, `*r` whether it holds a newer release.
    ASSERT_EQ(r->has_value(), c.update) << c.name;
    if (c.update) {
      EXPECT_EQ((*r)->version, "1.2.0");
      EXPECT_EQ((*r)->url, "https://dl.example/p.tar.gz");
      EXPECT_EQ((*r)->size, 10u);
      EXPECT_EQ((*r)->signature.trusted_comment, "version:1.2.0");
    }
  }
}

// Pairs such as 1.2.0 against 1.1.9 and 1.0.10 against 1.1.1 have a later field pulling the other
// way, so they fail if the order of the fields is lost.
TEST(Manifest, OnlyAStrictlyGreaterVersionIsNewer) {
  EXPECT_TRUE(is_newer({1, 1, 2}, {1, 1, 1}));
  EXPECT_TRUE(is_newer({1, 2, 0}, {1, 1, 9}));
  EXPECT_TRUE(is_newer({2, 0, 0}, {1, 10, 10}));
  EXPECT_FALSE(is_newer({1, 1, 1}, {1, 1, 1}));
  EXPECT_FALSE(is_newer({1, 0, 10}, {1, 1, 1}));
}

}  // namespace
}  // namespace lv::update
