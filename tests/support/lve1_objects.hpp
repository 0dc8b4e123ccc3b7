#pragma once
// Whole-buffer LVE1 helpers for tests and the substitute service.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "lve1.hpp"

namespace lv::test {

// The object for `plain`; with `nonce_base` given the result is reproducible.
std::expected<std::vector<std::uint8_t>, Lve1Error> lve1_encrypt(
    std::span<const std::uint8_t> key, std::uint64_t chunk_size, std::string_view object_id,
    std::span<const std::uint8_t> plain, const std::optional<NonceBase>& nonce_base = {});

// The plain text of a whole object, fed to the reader in pieces of `piece` bytes (0: all at once).
std::expected<std::vector<std::uint8_t>, Lve1Error> lve1_decrypt(std::span<const std::uint8_t> key,
                                                                 std::string_view object_id,
                                                                 std::uint64_t plain_len,
                                                                 std::span<const std::uint8_t> object,
                                                                 std::size_t piece = 0);

}  // namespace lv::test
