/*
 * Checks the built-in assets, the unpacker, the fallback of serve and the test for local
 * addresses. The lookup tests run on the real embedded table, so they also fail when the packed
 * page or logo changes its title, size or entry order. Damaged input is made from a fresh stream
 * built by pack, or from a small table with bytes that are not Brotli.
 */
#include "shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

namespace lv::assets {
namespace {

std::string pack(std::string_view text) {
  // The buffer starts at the encoder's upper bound; the call then overwrites size with the true
  // length, to which the string is cut.
  std::string out(BrotliEncoderMaxCompressedSize(text.size()), '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

TEST(PackedAssets, ServesTheSplashPageAndLogo) {
  const auto& a = packed_assets();
  const auto page = a.get("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<title>Loomvault</title>"), std::string::npos);
  EXPECT_NE(page->find("Opening your library\xe2\x80\xa6"), std::string::npos);
  const auto logo = a.get("/logo.png");
  ASSERT_TRUE(logo);
  // The reads below reach byte 23: 8 signature bytes, 4 of chunk length and 4 of chunk type put
  // the width at 16 and the height at 20.
  ASSERT_GT(logo->size(), 24u);
  EXPECT_EQ(logo->substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Width and height from the IHDR chunk: 560 x 412.
  const auto be32 = [&](std::size_t at) {
    // The casts keep bytes of 0x80 and above from being sign-extended and spoiling the bits joined
    // by the OR.
    return (std::uint8_t((*logo)[at]) << 24) | (std::uint8_t((*logo)[at + 1]) << 16) |
           (std::uint8_t((*logo)[at + 2]) << 8) | std::uint8_t((*logo)[at + 3]);
  };
  EXPECT_EQ(be32(16), 560u);
  EXPECT_EQ(be32(20), 412u);
  ASSERT_EQ(a.iterate().size(), 2u);
  EXPECT_LT(a.iterate()[0].second.size(), page->size());  // stored packed
  EXPECT_TRUE(a.csp_hashes("/index.html").empty());
}

TEST(PackedAssets, KeysCompareExactlyAndOtherPathsGetThePage) {
  const auto& a = packed_assets();
  EXPECT_FALSE(a.get("/Index.html"));
  EXPECT_FALSE(a.get("index.html"));
  struct Case {
    std::string_view path, type, starts;
  };
  // "/LOGO.PNG" differs from the stored key only in case, so it gets the page and the page's type,
  // not an image.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8", "<!doctype html>"},
      {"/logo.png", "image/png", "\x89PNG"},
      {"/", "text/html; charset=utf-8", "<!doctype html>"},
      {"/LOGO.PNG", "text/html; charset=utf-8", "<!doctype html>"},
      {"/missing/app.js", "text/html; charset=utf-8", "<!doctype html>"},
  };
  for (const auto& c : cases) {
    const auto s = serve(a, c.path);
    ASSERT_TRUE(s) << c.path;
    EXPECT_EQ(s->content_type, c.type) << c.path;
    EXPECT_TRUE(s->body.starts_with(c.starts)) << c.path;
  }
}

TEST(PackedAssets, BadStreamsAreErrors) {
  const std::string text(5000, 'a');
  const auto packed = pack(text);
  EXPECT_EQ(brotli_unpack(packed), text);
  // One byte short leaves the decoder asking for input; one byte extra, on the next line, is left
  // over after success. Both must fail.
  EXPECT_FALSE(brotli_unpack(packed.substr(0, packed.size() - 1)));
  EXPECT_FALSE(brotli_unpack(packed + "x"));
  EXPECT_FALSE(brotli_unpack("\xff\xff\xff\xff"));
  const PackedAssets broken(PackedAssets::Table{{"/index.html", "garbage"}});
  EXPECT_FALSE(broken.get("/index.html"));
  // "/" already maps to the fallback key, whose stream is bad, so the second try fails as well and
  // there is no answer.
  EXPECT_FALSE(serve(broken, "/"));
}

TEST(PackedAssets, LocalAddresses) {
  EXPECT_TRUE(is_local_url("loomvault://localhost/index.html"));
  EXPECT_TRUE(is_local_url("loomvault://localhost/"));
  EXPECT_FALSE(is_local_url("loomvault://other/index.html"));
  EXPECT_FALSE(is_local_url("https://localhost/index.html"));
  EXPECT_FALSE(is_local_url(""));
}

TEST(DefaultIcon, IsRawRgba32By32) { EXPECT_EQ(default_window_icon().size(), 4096u); }

}  // namespace
}  // namespace lv::assets
