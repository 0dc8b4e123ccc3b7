#pragma once
// Digests as lower-case hexadecimal text, for fixtures and the substitute service.
#include <string>
#include <string_view>

namespace lv::test {

std::string sha256_hex(std::string_view data);
std::string md5_hex(std::string_view data);

}  // namespace lv::test
