#include "util/hex.hpp"

namespace lv {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written in place: a digest is turned into text once per hashed file.
  std::string out(bytes.size() * 2, '\0');
  char* to = out.data();
  for (std::uint8_t b : bytes) {
    *to++ = kHex[b >> 4];
    *to++ = kHex[b & 15];
  }
  return out;
}

}  // namespace lv
