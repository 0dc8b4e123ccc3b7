#include "util/text.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

struct LossyCase {
  std::string_view in;
  std::string_view out;
};

TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  const LossyCase cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                          // truncated 4-byte sequence: one subpart
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      // Longer texts, checked eight ASCII bytes at a time up to the first other byte.
      {"0123456789abcdef", "0123456789abcdef"},
      {"12345678\xC3\xA9"
       "12345678x",
       "12345678\xC3\xA9"
       "12345678x"},
      {"/home/user/Designs/a\xFF"
       "b.pes",
       "/home/user/Designs/a\xEF\xBF\xBD"
       "b.pes"},
      {"1234567812345678\xE2\x82", "1234567812345678\xEF\xBF\xBD"},
      {"12345678\x80", "12345678\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::lossy(c.in), c.out) << c.in;
    EXPECT_EQ(utf8::is_valid(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8, DecodeAppendAndCount) {
  const std::string s = "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::string rebuilt;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < s.size(); ++chars) {
    auto d = utf8::decode(s, pos);
    ASSERT_TRUE(d.has_value());
    utf8::append(rebuilt, d->code_point);
    pos += d->length;
  }
  EXPECT_EQ(rebuilt, s);
  EXPECT_EQ(chars, 4u);
  EXPECT_EQ(utf8::count_chars(s), 4u);
  EXPECT_FALSE(utf8::decode("\x80", 0).has_value());
}

TEST(Utf8, FullLowerCase) {
  EXPECT_EQ(utf8::to_lower("X/A.PES"), "x/a.pes");
  EXPECT_EQ(utf8::to_lower("\xC3\x9C"
                           "BER"),
            "\xC3\xBC"
            "ber");                                                                   // Ü
  EXPECT_EQ(utf8::to_lower("\xC4\xB0"), "i\xCC\x87");                                 // İ: full mapping
  EXPECT_EQ(utf8::to_lower("\xCE\xA3\xCE\x91\xCE\xA3"), "\xCF\x83\xCE\xB1\xCF\x82");  // final sigma
}

TEST(Ascii, CaseHelpers) {
  EXPECT_EQ(ascii::to_lower("AbC\xC3\x84"), "abc\xC3\x84");
  EXPECT_EQ(ascii::to_upper("aBc-\xC3\xA4"), "ABC-\xC3\xA4");
  EXPECT_TRUE(ascii::iequals("Design.PES", "design.pes"));
  EXPECT_FALSE(ascii::iequals("\xC3\x84", "\xC3\xA4"));
  EXPECT_FALSE(ascii::iequals("abc", "abcd"));
}

TEST(Percent, EncodeAndOneEscape) {
  EXPECT_EQ(percent::encode("a b/\xE2\x9C\x93", [](unsigned char c) { return c == ' ' || c >= 0x80; }),
            "a%20b/%E2%9C%93");
  const struct {
    std::string_view text;
    std::size_t at;
    std::optional<char> byte;
  } cases[] = {
      {"%41", 0, 'A'},         {"x%e2y", 1, '\xE2'},   {"%2F", 0, '/'},          {"%00", 0, '\0'},
      {"%4", 0, std::nullopt}, {"%", 0, std::nullopt}, {"%G1", 0, std::nullopt}, {"%1-", 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent::escaped_byte(c.text, c.at), c.byte) << c.text;
}

}  // namespace
}  // namespace lv
