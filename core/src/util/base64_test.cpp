/*
 * Checks encoding and decoding against fixed pairs, then that malformed text is refused, with
 * padding optional and with it required.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(Base64, RoundTripsAndKnownValues) {
  const std::pair<std::string_view, std::string_view> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (auto [plain, coded] : known) {
    EXPECT_EQ(base64::encode(plain), coded);
    auto d = base64::decode(coded);
    ASSERT_TRUE(d) << coded;
    EXPECT_EQ(std::string(d->begin(), d->end()), plain);
  }
  std::vector<std::uint8_t> key(32);
  // The factor 7 spreads the byte values from 0 to 217; 32 bytes make 11 groups, hence 44
  // characters.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
  const std::string text = base64::encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(base64::decode(text), key);
}

TEST(Base64, RefusesWhatIsNotStandardBase64) {
  // "Zh==" fails on its spare bits: h is 33, so the last four are 0001. "Zg===" fails on its
  // length, since at most two signs count as padding.
  for (std::string_view bad : {"Zg=", "Z", "Zm9v!", "Zm 9v", "Zh==", "-_8=", "Zg===", "=Zg=", "Zm9v\n"})
    EXPECT_FALSE(base64::decode(bad).has_value()) << bad;
  EXPECT_TRUE(base64::decode("Zg").has_value());  // without its padding
}

TEST(Base64, RequiredPaddingRefusesTextWithoutIt) {
  for (std::string_view bad : {"Zg", "Zm8", "Zg=", "Zh==", "Zm9v!"})
    EXPECT_FALSE(base64::decode(bad, base64::Padding::required).has_value()) << bad;
  for (std::string_view good : {"", "Zg==", "Zm8=", "Zm9v"})
    EXPECT_TRUE(base64::decode(good, base64::Padding::required).has_value()) << good;
}

}  // namespace
}  // namespace lv
