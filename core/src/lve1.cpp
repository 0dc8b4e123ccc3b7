/*
 * Encrypts an object as a short header followed by chunks sealed with AES-256-GCM, and decrypts it
 * again from a stream of bytes. A plan made from the chunk size and the plain length fixes how
 * many chunks there are and how long each one is, for both directions. The writer seals chunks
 * strictly in order under one nonce base per object. The reader collects the header, then decrypts
 * chunk by chunk and hands a chunk to the sink only after its tag has been verified. The caller
 * ends with finish(), because feed() alone cannot tell that an object was cut short.
 */
#include "lve1.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "util/fatal.hpp"

namespace lv {
namespace {

// Used twice: as the first bytes of the header and at the start of every chunk's additional data.
// Changing it makes existing objects unreadable on both counts.
constexpr std::uint8_t kTag[4] = {'L', 'V', 'E', '1'};
// AES-GCM takes at most 2^36 bytes of plain text or additional data under one nonce.
constexpr std::uint64_t kGcmLimit = std::uint64_t{1} << 36;

// Writes the highest byte first whatever the host's byte order, so 258 becomes 00 00 01 02.
void put_u32_be(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get_u32_be(const std::uint8_t* in) {
  // Each byte is widened before the shift. Left as it is, it would be promoted to a signed int,
  // and a first byte of 0x80 or more would be shifted into the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) |
         std::uint32_t{in[3]};
}

// Lets an Lve1Error travel as a std::error_code. An integer that matches no enumerator still gets
// a message, the fallback of lve1_error_text.
class Lve1Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "lve1"; }
  std::string message(int ev) const override {
    return std::string(lve1_error_text(static_cast<Lve1Error>(ev)));
  }
};

// Bumped in the child of every fork: its threads draw afresh instead of handing out bytes that
// the parent hands out too.
std::atomic<std::uint64_t> g_forks{0};

void draw_random(std::uint8_t* out, std::size_t n) {
  // Without a fresh nonce base no object can be written safely, and there is no way on.
  if (RAND_bytes(out, static_cast<int>(n)) != 1) fatal("the secure random generator failed");
}

// A fresh nonce base from the secure generator. The bytes are drawn a few hundred at a time (a
// draw costs about as much for 12 bytes as for 500, and more than sealing a small object); each
// thread keeps its own and hands each out once. Nonce bases are not secret, only never reused.
void draw_nonce_base(NonceBase& out) {
  // Registered once per process, by whichever thread comes first. If that fails, the pool is
  // bypassed and every base is drawn directly, because a forked child could not notice that its
  // pool is a copy.
  static const bool watched =
      pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1, std::memory_order_relaxed); }) == 0;
  if (!watched) return draw_random(out.data(), out.size());
  thread_local std::array<std::uint8_t, 40 * kLve1NonceLen> pool{};
  // Starting at the end marks the pool as empty, so a thread's first call draws. One draw of 480
  // bytes serves 40 objects.
  thread_local std::size_t used = pool.size();
  thread_local std::uint64_t drawn_after = 0;
  const std::uint64_t forks = g_forks.load(std::memory_order_relaxed);
  // Suppose a thread has used 120 bytes and then forks: the child's counter is one ahead of
  // drawn_after, so it draws anew, while the parent carries on at byte 120. Without the second
  // condition both would hand out the same next base, and under a shared key that repeats nonces.
  if (used == pool.size() || drawn_after != forks) {
    draw_random(pool.data(), pool.size());
    used = 0;
    drawn_after = forks;
  }
  std::memcpy(out.data(), pool.data() + used, out.size());
  used += out.size();
}

// One fetched implementation for the whole run: an implicit fetch on every object costs more
// than sealing a small one.
const EVP_CIPHER* aes_256_gcm() {
  // The cipher is looked up on first use and kept until the process ends. If the fetch fails,
  // OpenSSL's built-in description of the same cipher takes its place.
  static const EVP_CIPHER* cipher = [] {
    const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return c != nullptr ? c : EVP_aes_256_gcm();
  }();
  return cipher;
}

// A context keyed for AES-256-GCM with 96-bit nonces; the nonce is set per chunk.
std::expected<detail::CipherCtx, Lve1Error> keyed_context(std::span<const std::uint8_t> key, bool encrypt) {
  // OpenSSL gets only a pointer to the key and reads 32 bytes from it, so a shorter span has to be
  // refused before the call.
  if (key.size() != kLve1KeyLen) return std::unexpected(Lve1Error::BadKey);
  detail::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fatal("could not create a cipher context");
  const int ok = EVP_CipherInit_ex(ctx.get(), aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  if (ok != 1 || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kLve1NonceLen, nullptr) != 1)
    return std::unexpected(Lve1Error::BadKey);
  return ctx;
}

// Sets the nonce and feeds the additional data of chunk `index`.
bool start_chunk(EVP_CIPHER_CTX* ctx, const NonceBase& base, const std::vector<std::uint8_t>& object_id,
                 std::uint32_t index, bool final) {
  const Nonce nonce = chunk_nonce(base, index);
  // The null cipher and key and the -1 keep what keyed_context set, including the direction. Only
  // the nonce changes, which saves setting up the key for each chunk.
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), -1) != 1) return false;
  // The tail binds a chunk to its place: index 2 as the last chunk gives 00 00 00 02 01. A chunk
  // that is moved, or an earlier one presented as the last, then fails its tag check.
  std::uint8_t tail[5];
  put_u32_be(tail, index);
  tail[4] = final ? 1 : 0;
  // A null output pointer tells OpenSSL that the input is additional data. Lengths are passed as
  // int, which is why writer and reader both refuse an object id longer than INT32_MAX.
  int outl = 0;
  // The additional data goes in three parts; GCM hashes them as one string.
  return EVP_CipherUpdate(ctx, nullptr, &outl, kTag, sizeof kTag) == 1 &&
         (object_id.empty() ||
          EVP_CipherUpdate(ctx, nullptr, &outl, object_id.data(), static_cast<int>(object_id.size())) == 1) &&
         EVP_CipherUpdate(ctx, nullptr, &outl, tail, sizeof tail) == 1;
}

// Encrypts or decrypts `len` bytes from `in` to `out` (which may be the same).
bool run_cipher(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  // An empty chunk has nothing to run through the cipher; its tag still covers the additional
  // data. Otherwise GCM gives out as many bytes as it takes in, so any other count is a failure.
  if (len == 0) return true;
  int outl = 0;
  return EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(len)) == 1 &&
         static_cast<std::size_t>(outl) == len;
}

}  // namespace

// The texts are string literals, so the returned view stays valid for good. The return after the
// switch serves integers that came in through the error category and match no enumerator.
std::string_view lve1_error_text(Lve1Error e) {
  switch (e) {
    case Lve1Error::BadKey:
      return "the data key must be 32 bytes";
    case Lve1Error::BadHeader:
      return "not a Loomvault encrypted object";
    case Lve1Error::BadChunk:
      return "a chunk has the wrong size";
    case Lve1Error::Authentication:
      return "encrypted data failed authentication";
  }
  return "unknown encrypted-object failure";
}

const std::error_category& lve1_category() {
  // Error categories are compared by address, so there must be one object for the whole program.
  static const Lve1Category category;
  return category;
}

std::error_code lve1_error_to_io(Lve1Error e) { return {static_cast<int>(e), lve1_category()}; }

// Layout: tag in bytes 0 to 3, version in byte 4, chunk size big-endian in bytes 5 to 8, nonce
// base from byte 9. parse_header reads the same offsets, so both have to change together.
Lve1HeaderBytes encode_header(const Lve1Header& h) {
  Lve1HeaderBytes out{};
  std::memcpy(out.data(), kTag, sizeof kTag);
  out[4] = kLve1Version;
  put_u32_be(out.data() + 5, h.chunk_size);
  std::copy(h.nonce_base.begin(), h.nonce_base.end(), out.begin() + 9);
  return out;
}

std::expected<Lve1Header, Lve1Error> parse_header(std::span<const std::uint8_t> bytes) {
  // The length test comes first, so the comparisons after it never read past a short span. Bytes
  // beyond the header are ignored.
  if (bytes.size() < kLve1HeaderLen || std::memcmp(bytes.data(), kTag, sizeof kTag) != 0 ||
      bytes[4] != kLve1Version)
    return std::unexpected(Lve1Error::BadHeader);
  Lve1Header h;
  h.chunk_size = get_u32_be(bytes.data() + 5);
  // The chunk size comes from the object, before any tag has been checked, and later decides how
  // large a buffer the reader allocates. The range check bounds that.
  if (h.chunk_size < kLve1MinChunk || h.chunk_size > kLve1MaxChunk)
    return std::unexpected(Lve1Error::BadHeader);
  std::copy_n(bytes.begin() + 9, kLve1NonceLen, h.nonce_base.begin());
  return h;
}

// The last chunk takes what the full ones leave: with a chunk size of 100 and 250 plain bytes
// there are 3 chunks, and the last has 250 - 2 * 100 = 50. The product is computed in 64 bits
// because it can exceed 32. An index past the end gives 0, the same as the only chunk of an empty
// object.
std::uint32_t ChunkPlan::plain_len_of(std::uint32_t index) const {
  if (index >= count) return 0;
  if (!is_last(index)) return chunk_size;
  return static_cast<std::uint32_t>(plain_len - std::uint64_t{count - 1} * chunk_size);
}

std::uint64_t ChunkPlan::object_size() const {
  return kLve1HeaderLen + plain_len + kLve1TagLen * std::uint64_t{count};
}

std::expected<ChunkPlan, Lve1Error> chunk_plan(std::uint64_t chunk_size, std::uint64_t plain_len) {
  if (chunk_size < kLve1MinChunk || chunk_size > kLve1MaxChunk) return std::unexpected(Lve1Error::BadChunk);
  // Rounds up without adding to plain_len, which could overflow near the top of the range: 200
  // bytes in chunks of 100 give 2, and 250 give 3. An empty object still gets one chunk, so its
  // tag can vouch for the emptiness.
  const std::uint64_t n = std::max<std::uint64_t>(1, plain_len / chunk_size + (plain_len % chunk_size != 0));
  // The index enters the nonce as 32 bits, so a larger count would repeat nonces within one
  // object.
  if (n > UINT32_MAX) return std::unexpected(Lve1Error::BadChunk);
  return ChunkPlan{static_cast<std::uint32_t>(chunk_size), plain_len, static_cast<std::uint32_t>(n)};
}

// XORs the index into the last four bytes, which gives a different nonce for each index under one
// base. Index 0 leaves the base as it is; index 258 changes only bytes 10 and 11, by 01 and 02.
Nonce chunk_nonce(const NonceBase& base, std::uint32_t index) {
  Nonce n = base;
  std::uint8_t be[4];
  put_u32_be(be, index);
  for (int k = 0; k < 4; ++k) n[8 + k] ^= be[k];
  return n;
}

// Builds in one buffer the same bytes that start_chunk feeds in three parts: tag, object id,
// index, last-chunk flag. The two must stay identical.
std::vector<std::uint8_t> chunk_aad(std::string_view object_id, std::uint32_t index, bool final) {
  std::vector<std::uint8_t> aad(sizeof kTag + object_id.size() + 5);
  std::memcpy(aad.data(), kTag, sizeof kTag);
  std::memcpy(aad.data() + sizeof kTag, object_id.data(), object_id.size());
  std::uint8_t* tail = aad.data() + sizeof kTag + object_id.size();
  put_u32_be(tail, index);
  tail[4] = final ? 1 : 0;
  return aad;
}

// Freeing the context also makes OpenSSL clear the key material in it.
void detail::CipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

// ---------------------------------------------------------------------------------------------
// Writer

std::expected<Lve1Writer, Lve1Error> Lve1Writer::create(std::span<const std::uint8_t> key,
                                                        std::uint64_t chunk_size, std::string_view object_id,
                                                        std::uint64_t plain_len) {
  // The null base makes begin() draw a fresh one.
  return make(key, chunk_size, object_id, plain_len, nullptr);
}

// The caller answers for the base: using one twice under the same key repeats nonces, which breaks
// GCM's secrecy and its authentication. A later restart() on this writer draws a fresh base.
std::expected<Lve1Writer, Lve1Error> lve1_writer_with_nonce_base(std::span<const std::uint8_t> key,
                                                                 std::uint64_t chunk_size,
                                                                 std::string_view object_id,
                                                                 std::uint64_t plain_len,
                                                                 const NonceBase& nonce_base) {
  return Lve1Writer::make(key, chunk_size, object_id, plain_len, &nonce_base);
}

std::expected<Lve1Writer, Lve1Error> Lve1Writer::make(std::span<const std::uint8_t> key,
                                                      std::uint64_t chunk_size, std::string_view object_id,
                                                      std::uint64_t plain_len, const NonceBase* fixed_base) {
  Lve1Writer w;
  // The chunk size and count are checked before the key.
  if (auto begun = w.begin(chunk_size, object_id, plain_len, fixed_base); !begun)
    return std::unexpected(begun.error());
  auto ctx = keyed_context(key, true);
  if (!ctx) return std::unexpected(ctx.error());
  w.ctx_ = std::move(*ctx);
  return w;
}

// Keeps the key and the chunk size for the next object. As the key stays the same, the new object
// must have a new nonce base.
std::expected<void, Lve1Error> Lve1Writer::restart(std::string_view object_id, std::uint64_t plain_len) {
  return begin(plan_.chunk_size, object_id, plain_len, nullptr);
}

std::expected<void, Lve1Error> Lve1Writer::begin(std::uint64_t chunk_size, std::string_view object_id,
                                                 std::uint64_t plain_len, const NonceBase* fixed_base) {
  auto plan = chunk_plan(chunk_size, plain_len);
  if (!plan) return std::unexpected(plan.error());
  // The additional data is the id plus 4 bytes before it and 5 after. All checks come before the
  // first assignment, so a refused restart leaves the writer as it was, in the middle of its
  // earlier object if need be.
  if (sizeof kTag + object_id.size() + 5 > kGcmLimit || object_id.size() > INT32_MAX)
    return std::unexpected(Lve1Error::BadChunk);
  plan_ = *plan;
  object_id_.assign(object_id.begin(), object_id.end());
  if (fixed_base != nullptr) {
    base_ = *fixed_base;
  } else {
    draw_nonce_base(base_);
  }
  header_ = encode_header({plan_.chunk_size, base_});
  next_ = 0;
  return {};
}

// Zero is returned after the last chunk, but also for the single chunk of an empty object, so zero
// alone does not mean that the writer is finished.
std::size_t Lve1Writer::next_plain_len() const { return plan_.plain_len_of(next_); }

std::expected<void, Lve1Error> Lve1Writer::seal(std::vector<std::uint8_t>& chunk) {
  const std::size_t len = chunk.size();
  chunk.resize(len + kLve1TagLen);  // the span's own check refuses a chunk of the wrong length
  auto sealed = seal(std::span(chunk));
  // Gives the caller back the size it passed in. The content is untouched if the length was
  // refused, but may be partly encrypted if the cipher failed.
  if (!sealed) chunk.resize(len);
  return sealed;
}

std::expected<void, Lve1Error> Lve1Writer::seal(std::span<std::uint8_t> piece) {
  // The piece holds the plain text plus room for the tag, and must have exactly the planned
  // length. finished() is tested on its own because past the end the planned length is 0, and a
  // piece of just the tag's size would otherwise fit.
  if (finished() || piece.size() != plan_.plain_len_of(next_) + kLve1TagLen)
    return std::unexpected(Lve1Error::BadChunk);
  const std::size_t len = piece.size() - kLve1TagLen;
  int outl = 0;
  // Encrypts in place. The tag can be fetched only after the final call, which adds no bytes in
  // GCM but completes the tag. The index moves on only when all of it has worked.
  if (!start_chunk(ctx_.get(), base_, object_id_, next_, plan_.is_last(next_)) ||
      !run_cipher(ctx_.get(), piece.data(), piece.data(), len) ||
      EVP_CipherFinal_ex(ctx_.get(), piece.data() + len, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_GET_TAG, kLve1TagLen, piece.data() + len) != 1)
    return std::unexpected(Lve1Error::BadChunk);
  ++next_;
  return {};
}

// ---------------------------------------------------------------------------------------------
// Reader

std::expected<Lve1Reader, Lve1Error> Lve1Reader::create(std::span<const std::uint8_t> key,
                                                        std::string_view object_id, std::uint64_t plain_len) {
  if (object_id.size() > INT32_MAX) return std::unexpected(Lve1Error::BadChunk);
  auto ctx = keyed_context(key, false);
  if (!ctx) return std::unexpected(ctx.error());
  Lve1Reader r;
  r.ctx_ = std::move(*ctx);
  r.object_id_.assign(object_id.begin(), object_id.end());
  // The header does not carry the plain length, so the caller must know it. The number of chunks
  // and the last-chunk flag follow from it, and a wrong value makes decryption fail.
  r.plain_len_ = plain_len;
  return r;
}

// Failure is final: the first error is kept and later calls to feed() and finish() repeat it. The
// plain buffer is dropped because it may hold bytes whose tag was never confirmed.
std::expected<void, Lve1Error> Lve1Reader::fail(Lve1Error e) {
  state_ = State::Failed;
  error_ = e;
  plain_ = {};
  return std::unexpected(e);
}

std::expected<void, Lve1Error> Lve1Reader::start_chunks() {
  auto header = parse_header(header_buf_);
  if (!header) return fail(header.error());
  auto plan = chunk_plan(header->chunk_size, plain_len_);
  if (!plan) return fail(plan.error());
  base_ = header->nonce_base;
  plan_ = *plan;
  state_ = State::Chunks;
  // For an empty object this is zero, and the reader then waits for the tag only.
  plain_.resize(plan_.plain_len_of(0));
  return {};
}

// Takes what it can use from the front of `bytes` and shortens the caller's span by it. True means
// that a whole chunk was verified and lies in plain_; false means that the input ran out first.
std::expected<bool, Lve1Error> Lve1Reader::take_chunk_bytes(std::span<const std::uint8_t>& bytes) {
  // A chunk may arrive over several feeds, so its nonce and additional data are set once and the
  // context carries on from there.
  if (!chunk_started_) {
    if (!start_chunk(ctx_.get(), base_, object_id_, next_, plan_.is_last(next_))) {
      (void)fail(Lve1Error::Authentication);
      return std::unexpected(error_);
    }
    chunk_started_ = true;
  }
  // Ciphertext is decrypted the moment it arrives, into the chunk's plain buffer.
  const std::size_t ct = std::min(bytes.size(), plain_.size() - plain_have_);
  if (!run_cipher(ctx_.get(), plain_.data() + plain_have_, bytes.data(), ct)) {
    (void)fail(Lve1Error::Authentication);
    return std::unexpected(error_);
  }
  plain_have_ += ct;
  bytes = bytes.subspan(ct);
  const std::size_t tag = std::min(bytes.size(), kLve1TagLen - tag_have_);
  std::memcpy(tag_.data() + tag_have_, bytes.data(), tag);
  tag_have_ += tag;
  bytes = bytes.subspan(tag);
  if (tag_have_ < kLve1TagLen) return false;

  // EVP_CipherFinal_ex compares the tags in constant time.
  int outl = 0;
  // GCM's final step writes no data, but the call wants somewhere to point.
  std::uint8_t none[1];
  const bool ok = EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_GCM_SET_TAG, kLve1TagLen, tag_.data()) == 1 &&
                  EVP_CipherFinal_ex(ctx_.get(), none, &outl) == 1;
  chunk_started_ = false;
  plain_have_ = 0;
  tag_have_ = 0;
  if (!ok) {
    (void)fail(Lve1Error::Authentication);
    return std::unexpected(error_);
  }
  return true;
}

// Accepts the object in pieces of any size. A success means only that nothing was wrong so far.
std::expected<void, Lve1Error> Lve1Reader::feed(std::span<const std::uint8_t> bytes, const Sink& sink) {
  if (state_ == State::Failed) return std::unexpected(error_);
  while (!bytes.empty()) {
    switch (state_) {
      case State::Header: {
        const std::size_t take = std::min(bytes.size(), kLve1HeaderLen - header_have_);
        std::memcpy(header_buf_.data() + header_have_, bytes.data(), take);
        header_have_ += take;
        bytes = bytes.subspan(take);
        if (header_have_ == kLve1HeaderLen) {
          if (auto started = start_chunks(); !started) return started;
        }
        break;
      }
      case State::Chunks: {
        auto verified = take_chunk_bytes(bytes);
        if (!verified) return std::unexpected(verified.error());
        if (!*verified) break;
        // Taken before next_ moves on, since afterwards it would describe the following chunk.
        const bool last = plan_.is_last(next_);
        ++next_;
        // The sink runs once per chunk, once with no bytes for an empty object. plain_ is resized
        // or cleared right after, so the sink has to copy what it wants to keep.
        const bool go_on = sink(plain_);
        if (last) {
          state_ = State::Done;
          plain_ = {};
        } else {
          plain_.resize(plan_.plain_len_of(next_));
        }
        // Stopping wins over being done: if the sink declines on the last chunk, the state is
        // Stopped, and any further bytes are ignored instead of being reported as surplus.
        if (!go_on) {
          state_ = State::Stopped;
          plain_ = {};
          return {};
        }
        break;
      }
      case State::Done:
        return fail(Lve1Error::BadChunk);  // bytes after the last chunk
      case State::Stopped:
      case State::Failed:
        return {};
    }
  }
  return {};
}

// Catches truncation. Input that ends inside the header, or is empty, gives BadHeader; missing
// chunks give BadChunk, even when the input ends exactly between two chunks. Stopping at the
// sink's wish is a success.
std::expected<void, Lve1Error> Lve1Reader::finish() {
  switch (state_) {
    case State::Failed:
      return std::unexpected(error_);
    case State::Header:
      return fail(Lve1Error::BadHeader);
    case State::Chunks:
      return fail(Lve1Error::BadChunk);
    case State::Done:
    case State::Stopped:
      return {};
  }
  return {};
}

}  // namespace lv
