#pragma once
#include <string_view>

namespace lv {
inline constexpr std::string_view kVersion = "1.1.1";
inline constexpr std::string_view kUserAgent = "Loomvault-Desktop/1.1.1";
}  // namespace lv
