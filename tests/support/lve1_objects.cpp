/*
 * Runs the LVE1 writer and reader over whole buffers in memory. Encrypting starts the object with
 * the writer's header and appends the chunks, sealed one after another; decrypting feeds the
 * object to the reader in pieces and gathers the plain bytes its sink receives. Both return the
 * first error they meet and drop what was gathered so far.
 */
#include "lve1_objects.hpp"

#include <algorithm>

namespace lv::test {

std::expected<std::vector<std::uint8_t>, Lve1Error> lve1_encrypt(std::span<const std::uint8_t> key,
                                                                 std::uint64_t chunk_size,
                                                                 std::string_view object_id,
                                                                 std::span<const std::uint8_t> plain,
                                                                 const std::optional<NonceBase>& nonce_base) {
  auto writer = nonce_base
                    ? lve1_writer_with_nonce_base(key, chunk_size, object_id, plain.size(), *nonce_base)
                    : Lve1Writer::create(key, chunk_size, object_id, plain.size());
  if (!writer) return std::unexpected(writer.error());
  std::vector<std::uint8_t> object(writer->header().begin(), writer->header().end());
  std::size_t at = 0;
  while (!writer->finished()) {
    // The writer sets the length of each chunk, and `at` follows it. The lengths have to add up to
    // plain.size(), the total given when the writer was created.
    const std::size_t len = writer->next_plain_len();
    // A copy, because seal works on the chunk in place and the same vector is then appended to the
    // object.
    std::vector<std::uint8_t> chunk(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                    plain.begin() + static_cast<std::ptrdiff_t>(at + len));
    at += len;
    if (auto sealed = writer->seal(chunk); !sealed) return std::unexpected(sealed.error());
    object.insert(object.end(), chunk.begin(), chunk.end());
  }
  return object;
}

std::expected<std::vector<std::uint8_t>, Lve1Error> lve1_decrypt(std::span<const std::uint8_t> key,
                                                                 std::string_view object_id,
                                                                 std::uint64_t plain_len,
                                                                 std::span<const std::uint8_t> object,
                                                                 std::size_t piece) {
  auto reader = Lve1Reader::create(key, object_id, plain_len);
  if (!reader) return std::unexpected(reader.error());
  std::vector<std::uint8_t> plain;
  const auto sink = [&](std::span<const std::uint8_t> p) {
    plain.insert(plain.end(), p.begin(), p.end());
    return true;
  };
  // The step is at least 1, so the loop also ends for an empty object. Ten bytes with a piece of 4
  // are fed as 4, 4 and 2.
  if (piece == 0) piece = std::max<std::size_t>(object.size(), 1);
  for (std::size_t at = 0; at < object.size(); at += piece) {
    if (auto fed = reader->feed(object.subspan(at, std::min(piece, object.size() - at)), sink); !fed)
      return std::unexpected(fed.error());
  }
  if (auto done = reader->finish(); !done) return std::unexpected(done.error());
  return plain;
}

}  // namespace lv::test
