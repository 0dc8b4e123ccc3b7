#pragma once
// UTF-8, ASCII case and character tests, percent escapes.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lv::utf8 {

bool is_valid(std::string_view bytes);

// The bytes as valid UTF-8: every maximal subpart of an ill-formed sequence becomes one U+FFFD
// (the Unicode Standard's recommended practice; "\xF0\x9F\x98" gives one U+FFFD, "\xC0\xAF" two).
std::string lossy(std::string_view bytes);

// A path (or one component) as text, invalid bytes replaced as by `lossy`.
std::string lossy_path(const std::filesystem::path& p);

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken
};
// The character at `pos` of a text, or nullopt when the bytes there are not well-formed UTF-8.
std::optional<Decoded> decode(std::string_view text, std::size_t pos);

void append(std::string& out, char32_t code_point);

// Characters (code points) in well-formed UTF-8.
std::size_t count_chars(std::string_view text);

// Full Unicode lower-casing (language-neutral, with the special and final-sigma rules).
std::string to_lower(std::string_view text);

}  // namespace lv::utf8

namespace lv::ascii {

constexpr char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The value of a hexadecimal digit (either case); -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }
// A letter, a digit, "-" or "_": the characters of sign-in tokens and of ids.
constexpr bool is_word_char(char c) { return is_alnum(c) || c == '-' || c == '_'; }
// A letter, a digit, "+", "-" or ".": the characters of a URL's scheme.
constexpr bool is_scheme_char(char c) { return is_alnum(c) || c == '+' || c == '-' || c == '.'; }
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Same length and equal bytes after ASCII lower-casing.
bool iequals(std::string_view a, std::string_view b);

}  // namespace lv::ascii

namespace lv::percent {

// The text with every byte that `escaped` selects written as "%XY" (upper-case hexadecimal).
template <class Escaped>
std::string encode(std::string_view text, Escaped escaped) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (escaped(c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
  return out;
}

// The byte that the escape "%XY" at `at` of `text` stands for (hexadecimal digits in either
// case); nullopt when two such digits do not follow the "%".
std::optional<char> escaped_byte(std::string_view text, std::size_t at);

}  // namespace lv::percent
