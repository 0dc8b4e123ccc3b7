#pragma once
// Standard base64 (RFC 4648 alphabet with "+" and "/").
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv::base64 {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Strict decoding: the standard alphabet, "=" padding to a multiple of 4 characters (text without
// its trailing "=" is accepted too), zero bits where the last character has bits to spare, and
// nothing else (no white space). nullopt otherwise.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);

// Whether a text must carry its "=" padding.
enum class Padding { optional, required };

// As `decode`; with Padding::required a text whose length is not a multiple of 4 is refused too.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Padding padding);

}  // namespace lv::base64
