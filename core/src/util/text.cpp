#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace lv::utf8 {
namespace {

// Well-formed UTF-8 per the Unicode Standard, table 3-7. Returns the length of the well-formed
// sequence at `pos` (and its code point), or, when ill-formed, 0 with `subpart` set to the length
// of the maximal subpart to replace by one U+FFFD (at least 1).
std::size_t scan(std::string_view s, std::size_t pos, char32_t& cp, std::size_t& subpart) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char c0 = b(0);
  subpart = 1;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < need; ++i) {
    if (i >= left) return 0;
    const unsigned char c = b(i);
    const unsigned char l = (i == 1) ? lo : 0x80;
    const unsigned char h = (i == 1) ? hi : 0xBF;
    if (c < l || c > h) return 0;
    cp = (cp << 6) | (c & 0x3F);
    subpart = i + 1;
  }
  return need;
}

}  // namespace

bool is_valid(std::string_view bytes) {
  for (std::size_t pos = 0; pos < bytes.size();) {
    // Runs of ASCII eight bytes at a time: paths and names are mostly ASCII.
    while (bytes.size() - pos >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + pos, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      pos += 8;
    }
    if (pos == bytes.size()) break;
    char32_t cp;
    std::size_t sub;
    const std::size_t n = scan(bytes, pos, cp, sub);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0; pos < bytes.size();) {
    char32_t cp;
    std::size_t sub;
    const std::size_t n = scan(bytes, pos, cp, sub);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      pos += sub;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

std::string lossy_path(const std::filesystem::path& p) { return lossy(p.native()); }

std::optional<Decoded> decode(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  char32_t cp;
  std::size_t sub;
  const std::size_t n = scan(text, pos, cp, sub);
  if (n == 0) return std::nullopt;
  return Decoded{cp, n};
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string to_lower(std::string_view text) {
  // ASCII needs no ICU round trip.
  bool ascii_only = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii_only = false;
      break;
    }
  if (ascii_only) return ascii::to_lower(text);

  const std::string valid = is_valid(text) ? std::string(text) : lossy(text);
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_len = 0;
  u_strFromUTF8(nullptr, 0, &u16_len, valid.data(), static_cast<int32_t>(valid.size()), &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> src(static_cast<std::size_t>(u16_len) + 1);
  u_strFromUTF8(src.data(), u16_len + 1, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return valid;

  std::vector<UChar> dst(static_cast<std::size_t>(u16_len) * 3 + 4);
  status = U_ZERO_ERROR;
  int32_t lower_len =
      u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), u16_len, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    dst.resize(static_cast<std::size_t>(lower_len) + 1);
    status = U_ZERO_ERROR;
    lower_len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), u16_len, "", &status);
  }
  if (U_FAILURE(status)) return valid;

  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, dst.data(), lower_len, &status);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len, nullptr, dst.data(), lower_len, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return valid;
  return out;
}

}  // namespace lv::utf8

namespace lv::ascii {

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

std::string to_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}

}  // namespace lv::ascii

namespace lv::percent {

std::optional<char> escaped_byte(std::string_view text, std::size_t at) {
  const int hi = at + 1 < text.size() ? ascii::hex_digit_value(text[at + 1]) : -1;
  const int lo = at + 2 < text.size() ? ascii::hex_digit_value(text[at + 2]) : -1;
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<char>(hi * 16 + lo);
}

}  // namespace lv::percent
