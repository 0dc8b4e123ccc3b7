#pragma once
// Bytes as lower-case hexadecimal text.
#include <cstdint>
#include <span>
#include <string>

namespace lv {

std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace lv
