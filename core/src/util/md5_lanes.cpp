#include "util/md5_lanes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace lv {
namespace {

// floor(|sin(i + 1)| * 2^32), the additive constant of step i.
constexpr std::array<std::uint32_t, 64> kAdd = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr std::array<int, 16> kRotate = {7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

constexpr std::array<std::uint32_t, 4> kInitial = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// The message word step `i` adds.
constexpr std::size_t word_of(std::size_t i) {
  switch (i / 16) {
    case 0:
      return i;
    case 1:
      return (5 * i + 1) % 16;
    case 2:
      return (3 * i + 5) % 16;
    default:
      return (7 * i) % 16;
  }
}

// One input cut into 64-byte blocks: the whole blocks of the input itself, then one or two
// blocks of its end with the padding and the bit length.
struct LaneInput {
  const std::uint8_t* data = nullptr;
  std::size_t whole = 0;  // whole blocks read from `data`
  std::size_t blocks = 0;
  alignas(32) std::uint8_t tail[128] = {};

  void set(std::span<const std::uint8_t> in) {
    data = in.data();
    whole = in.size() / 64;
    std::memset(tail, 0, sizeof tail);
    const std::size_t rest = in.size() % 64;
    if (rest != 0) std::memcpy(tail, in.data() + whole * 64, rest);
    tail[rest] = 0x80;
    const std::size_t tail_blocks = rest < 56 ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(in.size()) * 8;
    for (int k = 0; k < 8; ++k) tail[tail_blocks * 64 - 8 + k] = static_cast<std::uint8_t>(bits >> (8 * k));
    blocks = whole + tail_blocks;
  }

  const std::uint8_t* block(std::size_t b) const {
    return b < whole ? data + b * 64 : tail + (b - whole) * 64;
  }
};

void store_digest(const std::array<std::uint32_t, 4>& state, Md5Digest& out) {
  for (int w = 0; w < 4; ++w)
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<std::uint8_t>(state[w] >> (8 * k));
}

// Eight lanes of 32 bits.
using V = std::uint32_t __attribute__((vector_size(32)));

// The constants in every lane, to be added straight from memory.
constexpr std::array<V, 64> kAddLanes = [] {
  std::array<V, 64> all{};
  for (std::size_t i = 0; i < 64; ++i) all[i] = V{} + kAdd[i];
  return all;
}();

// One step, on one 32-bit word or on eight lanes of them alike.
template <std::size_t I, typename W>
[[gnu::always_inline]] inline void step(W& a, W& b, W& c, W& d, const W* x, const W* k) {
  // What does not wait for `b`, the previous step's result, is added first: the chain from one
  // step to the next is then as short as it can be.
  const W early = a + x[word_of(I)] + k[I];
  W sum;
  if constexpr (I < 16)
    sum = early + (d ^ (b & (c ^ d)));
  else if constexpr (I < 32)
    sum = early + (c & ~d) + (b & d);  // (b & d) | (c & ~d): the two have no bit in common
  else if constexpr (I < 48)
    sum = early + (b ^ (c ^ d));
  else
    sum = early + (c ^ (b | ~d));
  constexpr int s = kRotate[(I / 16) * 4 + I % 4];
  const W next = b + ((sum << s) | (sum >> (32 - s)));
  a = d;
  d = c;
  c = b;
  b = next;
}

template <typename W, std::size_t... I>
[[gnu::always_inline]] inline void all_steps(W& a, W& b, W& c, W& d, const W* x, const W* k,
                                             std::index_sequence<I...>) {
  (step<I>(a, b, c, d, x, k), ...);
}

// One block into the state of one input, a word at a time.
void compress_one(std::array<std::uint32_t, 4>& state, const std::uint8_t* at) {
  std::uint32_t x[16];
  for (std::size_t w = 0; w < 16; ++w)
    x[w] = static_cast<std::uint32_t>(at[4 * w]) | static_cast<std::uint32_t>(at[4 * w + 1]) << 8 |
           static_cast<std::uint32_t>(at[4 * w + 2]) << 16 | static_cast<std::uint32_t>(at[4 * w + 3]) << 24;
  auto [a, b, c, d] = state;
  all_steps(a, b, c, d, x, kAdd.data(), std::make_index_sequence<64>{});
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_one(std::span<const std::uint8_t> in, Md5Digest& out) {
  LaneInput lane;
  lane.set(in);
  std::array<std::uint32_t, 4> state = kInitial;
  for (std::size_t blk = 0; blk < lane.blocks; ++blk) compress_one(state, lane.block(blk));
  store_digest(state, out);
}

// Rows r[0..7] of 8 words each become columns: out[w] holds word w of every row.
[[gnu::always_inline, gnu::target("avx2")]] inline void transpose(const __m256i* r, V* out) {
  const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  out[0] = V(_mm256_permute2x128_si256(u0, u4, 0x20));
  out[1] = V(_mm256_permute2x128_si256(u1, u5, 0x20));
  out[2] = V(_mm256_permute2x128_si256(u2, u6, 0x20));
  out[3] = V(_mm256_permute2x128_si256(u3, u7, 0x20));
  out[4] = V(_mm256_permute2x128_si256(u0, u4, 0x31));
  out[5] = V(_mm256_permute2x128_si256(u1, u5, 0x31));
  out[6] = V(_mm256_permute2x128_si256(u2, u6, 0x31));
  out[7] = V(_mm256_permute2x128_si256(u3, u7, 0x31));
}

// Up to eight inputs side by side while two or more have blocks left (lanes past `count`, and
// lanes whose input has ended, keep their state); the longest input ends alone, a word at a
// time, which is faster than one lane of eight.
[[gnu::target("avx2")]] void md5_eight(const LaneInput* lanes, std::size_t count, Md5Digest* out) {
  V a = V{} + kInitial[0], b = V{} + kInitial[1], c = V{} + kInitial[2], d = V{} + kInitial[3];
  std::size_t most = 0, second = 0;
  for (std::size_t l = 0; l < count; ++l) {
    second = std::max(second, std::min(most, lanes[l].blocks));
    most = std::max(most, lanes[l].blocks);
  }
  alignas(32) static constexpr std::uint8_t kIdle[64] = {};
  // Read from memory: the compiler would otherwise make each constant anew in every step.
  const V* k = kAddLanes.data();
  asm("" : "+r"(k));
  for (std::size_t blk = 0; blk < second; ++blk) {
    const std::uint8_t* at[kMd5Lanes];
    V live{};
    for (std::size_t l = 0; l < kMd5Lanes; ++l) {
      const bool on = l < count && blk < lanes[l].blocks;
      at[l] = on ? lanes[l].block(blk) : kIdle;
      live[l] = on ? ~0u : 0u;
    }
    V x[16];
    for (std::size_t half = 0; half < 2; ++half) {
      __m256i rows[kMd5Lanes];
      for (std::size_t l = 0; l < kMd5Lanes; ++l)
        rows[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at[l] + 32 * half));
      transpose(rows, x + 8 * half);
    }
    V na = a, nb = b, nc = c, nd = d;
    all_steps(na, nb, nc, nd, x, k, std::make_index_sequence<64>{});
    a += na & live;  // a lane's state moves on only while it has blocks
    b += nb & live;
    c += nc & live;
    d += nd & live;
  }
  for (std::size_t l = 0; l < count; ++l) {
    std::array<std::uint32_t, 4> state = {a[l], b[l], c[l], d[l]};
    for (std::size_t blk = second; blk < lanes[l].blocks; ++blk) compress_one(state, lanes[l].block(blk));
    store_digest(state, out[l]);
  }
}

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") != 0;
  return yes;
}

}  // namespace

void md5_many(std::span<const std::span<const std::uint8_t>> inputs, std::span<Md5Digest> out) noexcept {
  if (!has_avx2() || inputs.size() == 1) {
    for (std::size_t i = 0; i < inputs.size(); ++i) md5_one(inputs[i], out[i]);
    return;
  }
  for (std::size_t first = 0; first < inputs.size(); first += kMd5Lanes) {
    const std::size_t count = std::min(kMd5Lanes, inputs.size() - first);
    std::array<LaneInput, kMd5Lanes> lanes;
    for (std::size_t l = 0; l < count; ++l) lanes[l].set(inputs[first + l]);
    md5_eight(lanes.data(), count, out.data() + first);
  }
}

Md5Batcher::Request::Request(Md5Batcher& batcher, std::span<const std::uint8_t> bytes)
    : batcher_(batcher), bytes_(bytes) {
  std::unique_lock lock(batcher_.mutex_);
  batcher_.waiting_.push_back(this);
  if (batcher_.waiting_.size() >= kMd5Lanes) batcher_.hash_batch(lock, nullptr);
}

Md5Batcher::Request::~Request() {
  std::unique_lock lock(batcher_.mutex_);
  if (state_ == State::Waiting) std::erase(batcher_.waiting_, this);
  batcher_.wait_while_hashing(lock, *this);
}

Md5Digest Md5Batcher::Request::digest() {
  std::unique_lock lock(batcher_.mutex_);
  if (state_ == State::Waiting) batcher_.hash_batch(lock, this);
  batcher_.wait_while_hashing(lock, *this);
  return digest_;
}

void Md5Batcher::wait_while_hashing(std::unique_lock<std::mutex>& lock, Request& r) {
  if (r.state_ != Request::State::Hashing) return;
  ++sleepers_;
  hashed_.wait(lock, [&] { return r.state_ != Request::State::Hashing; });
  --sleepers_;
}

void Md5Batcher::hash_batch(std::unique_lock<std::mutex>& lock, Request* first) {
  std::array<Request*, kMd5Lanes> batch{};
  std::size_t count = 0;
  if (first != nullptr) {
    std::erase(waiting_, first);
    batch[count++] = first;
  }
  const std::size_t from_queue = std::min(kMd5Lanes - count, waiting_.size());
  for (std::size_t i = 0; i < from_queue; ++i) batch[count++] = waiting_[i];
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(from_queue));
  std::array<std::span<const std::uint8_t>, kMd5Lanes> inputs;
  std::array<Md5Digest, kMd5Lanes> digests;
  for (std::size_t i = 0; i < count; ++i) {
    batch[i]->state_ = Request::State::Hashing;
    inputs[i] = batch[i]->bytes_;
  }
  lock.unlock();
  md5_many(std::span(inputs).first(count), std::span(digests).first(count));
  lock.lock();
  for (std::size_t i = 0; i < count; ++i) {
    batch[i]->digest_ = digests[i];
    batch[i]->state_ = Request::State::Done;
  }
  if (sleepers_ > 0) hashed_.notify_all();
}

}  // namespace lv
