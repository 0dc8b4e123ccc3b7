#pragma once
// LVE1 encrypted objects: a 21-byte header followed by the plain file cut into chunks, each
// sealed with AES-256-GCM under the job's data key.
//
//   header  "LVE1" | version 1 | chunk size K (u32 big-endian) | nonce base (12 random bytes)
//   chunk i ciphertext of L(i) plain bytes | 16-byte tag
//
// n = max(1, ceil(S / K)) chunks; every chunk but the last carries K plain bytes. The nonce of
// chunk i is the nonce base with i (u32 big-endian) XORed into its last four bytes; the
// additional data binds the object id, the index and whether the chunk is the last one, so
// chunks cannot be reordered, cut off or moved to another object.
//
// Both the writer and the reader stream: each holds one chunk at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace lv {

inline constexpr std::size_t kLve1HeaderLen = 21;
inline constexpr std::size_t kLve1TagLen = 16;
inline constexpr std::size_t kLve1NonceLen = 12;
inline constexpr std::size_t kLve1KeyLen = 32;
inline constexpr std::uint8_t kLve1Version = 1;
inline constexpr std::uint32_t kLve1MinChunk = 1024;
inline constexpr std::uint32_t kLve1MaxChunk = 64u * 1024 * 1024;

using NonceBase = std::array<std::uint8_t, kLve1NonceLen>;
using Nonce = std::array<std::uint8_t, kLve1NonceLen>;
using Lve1HeaderBytes = std::array<std::uint8_t, kLve1HeaderLen>;

enum class Lve1Error { BadKey, BadHeader, BadChunk, Authentication };

std::string_view lve1_error_text(Lve1Error e);
// The failure as an I/O error code whose message() is the failure's text.
std::error_code lve1_error_to_io(Lve1Error e);
const std::error_category& lve1_category();

struct Lve1Header {
  std::uint32_t chunk_size = 0;
  NonceBase nonce_base{};
};

Lve1HeaderBytes encode_header(const Lve1Header& h);
// Checks tag, version and the chunk size range; BadHeader otherwise.
std::expected<Lve1Header, Lve1Error> parse_header(std::span<const std::uint8_t> bytes);

// How an object of `plain_len` bytes is cut with chunk size K.
struct ChunkPlan {
  std::uint32_t chunk_size = 0;
  std::uint64_t plain_len = 0;
  std::uint32_t count = 0;  // n, at least 1

  std::uint32_t plain_len_of(std::uint32_t index) const;  // L(i)
  bool is_last(std::uint32_t index) const { return index + 1 == count; }
  // 21 + S + 16 n: the exact length of the object.
  std::uint64_t object_size() const;
};
// BadChunk when K lies outside 1024 ..= 67108864 or the object would need 2^32 chunks or more.
std::expected<ChunkPlan, Lve1Error> chunk_plan(std::uint64_t chunk_size, std::uint64_t plain_len);

Nonce chunk_nonce(const NonceBase& base, std::uint32_t index);
// "LVE1" | object id bytes | index (u32 big-endian) | final byte (1 for the last chunk).
std::vector<std::uint8_t> chunk_aad(std::string_view object_id, std::uint32_t index, bool final);

namespace detail {
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
}  // namespace detail

// Writes one object: header() first, then seal() once per chunk, in order.
//
//   auto w = Lve1Writer::create(key, chunk_size, object_id, size);
//   send(w->header());
//   while (!w->finished()) { std::vector<std::uint8_t> c = read(w->next_plain_len()); w->seal(c); send(c); }
class Lve1Writer {
 public:
  // Draws a fresh nonce base from the secure random generator. The chunk size and count are
  // checked before the key (BadChunk, then BadKey); nothing is emitted on failure.
  static std::expected<Lve1Writer, Lve1Error> create(std::span<const std::uint8_t> key,
                                                     std::uint64_t chunk_size, std::string_view object_id,
                                                     std::uint64_t plain_len);

  const Lve1HeaderBytes& header() const { return header_; }
  const ChunkPlan& plan() const { return plan_; }
  std::uint32_t next_index() const { return next_; }
  bool finished() const { return next_ == plan_.count; }
  // L(i) of the next chunk; 0 once finished.
  std::size_t next_plain_len() const;

  // `chunk` holds the next chunk's L(i) plain bytes; on return it holds the piece to send, the
  // ciphertext (sealed in place) followed by the tag. BadChunk when its length departs from the
  // plan or every chunk has been written already.
  std::expected<void, Lve1Error> seal(std::vector<std::uint8_t>& chunk);
  // The same in memory the caller keeps: `piece` holds L(i) plain bytes followed by room for the
  // tag, and holds the piece to send on return.
  std::expected<void, Lve1Error> seal(std::span<std::uint8_t> piece);

  // Starts another object under the same key and chunk size, with a fresh nonce base: what
  // `create` gives, without setting up the key again. Nothing changes on failure.
  std::expected<void, Lve1Error> restart(std::string_view object_id, std::uint64_t plain_len);

 private:
  friend std::expected<Lve1Writer, Lve1Error> lve1_writer_with_nonce_base(std::span<const std::uint8_t>,
                                                                          std::uint64_t, std::string_view,
                                                                          std::uint64_t, const NonceBase&);
  static std::expected<Lve1Writer, Lve1Error> make(std::span<const std::uint8_t> key,
                                                   std::uint64_t chunk_size, std::string_view object_id,
                                                   std::uint64_t plain_len, const NonceBase* fixed_base);
  Lve1Writer() = default;
  // The plan, header and nonce base of the next object; nothing changes on failure.
  std::expected<void, Lve1Error> begin(std::uint64_t chunk_size, std::string_view object_id,
                                       std::uint64_t plain_len, const NonceBase* fixed_base);

  detail::CipherCtx ctx_;
  ChunkPlan plan_;
  NonceBase base_{};
  Lve1HeaderBytes header_{};
  std::vector<std::uint8_t> object_id_;
  std::uint32_t next_ = 0;
};

// Tests only: a writer with a fixed nonce base, for reproducible objects.
std::expected<Lve1Writer, Lve1Error> lve1_writer_with_nonce_base(std::span<const std::uint8_t> key,
                                                                 std::uint64_t chunk_size,
                                                                 std::string_view object_id,
                                                                 std::uint64_t plain_len,
                                                                 const NonceBase& nonce_base);

// Reads one object whose plain length S is known from elsewhere, from its bytes in any split.
// Each chunk's plain text goes to the sink only after its tag has verified. The first failure
// ends the reading and is returned again by every later call.
class Lve1Reader {
 public:
  // Receives the plain text of one verified chunk (valid during the call). Returning false stops
  // the reading: later calls to feed() do nothing.
  using Sink = std::function<bool(std::span<const std::uint8_t> plain)>;

  static std::expected<Lve1Reader, Lve1Error> create(std::span<const std::uint8_t> key,
                                                     std::string_view object_id, std::uint64_t plain_len);

  std::expected<void, Lve1Error> feed(std::span<const std::uint8_t> bytes, const Sink& sink);
  // The object's bytes have ended: BadHeader when the header is incomplete, BadChunk when a
  // chunk is missing or incomplete.
  std::expected<void, Lve1Error> finish();

  bool done() const { return state_ == State::Done; }
  std::uint32_t chunks_read() const { return next_; }

 private:
  enum class State { Header, Chunks, Done, Stopped, Failed };
  Lve1Reader() = default;
  std::expected<void, Lve1Error> fail(Lve1Error e);
  std::expected<void, Lve1Error> start_chunks();
  // Takes ciphertext and tag bytes of the current chunk; true once its tag has verified.
  std::expected<bool, Lve1Error> take_chunk_bytes(std::span<const std::uint8_t>& bytes);

  detail::CipherCtx ctx_;
  std::vector<std::uint8_t> object_id_;
  std::uint64_t plain_len_ = 0;
  State state_ = State::Header;
  Lve1Error error_ = Lve1Error::BadHeader;
  Lve1HeaderBytes header_buf_{};
  std::size_t header_have_ = 0;
  NonceBase base_{};
  ChunkPlan plan_;
  std::uint32_t next_ = 0;
  // The current chunk, decrypted as its bytes arrive; handed on only once its tag verifies.
  std::vector<std::uint8_t> plain_;
  std::size_t plain_have_ = 0;
  std::array<std::uint8_t, kLve1TagLen> tag_{};
  std::size_t tag_have_ = 0;
  bool chunk_started_ = false;
};

}  // namespace lv
