// LVE1 throughput beside plain OpenSSL AES-256-GCM over the same chunks, in the same run.
//
// Each case turns a 64 MiB object: the LVE1 writer (header, then one sealed piece per chunk),
// the LVE1 reader (fed in 64 KiB pieces as a download arrives, or in one piece), and the
// reference: one EVP context, a nonce, the same additional data and a tag per chunk.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lve1.hpp"

namespace {

// Times authenticated encryption and decryption of a fixed in-memory object, once through the LVE1
// writer and reader and once through bare EVP calls, so that the two throughputs can be compared.
// Input comes from one deterministic generator, and the decrypt cases first build a sealed object
// with the writer, outside the timed loop. Chunk size arrives as the benchmark argument, and both
// sides count plaintext bytes only, so header and tags do not raise the reported rate.
constexpr std::size_t kObject = 64u << 20;
constexpr std::size_t kPiece = 64u << 10;
const std::vector<std::uint8_t> kKey(32, 7);
constexpr std::string_view kId = "obj-0123456789";

// Since 131 is odd, the product runs through all 256 byte values; the shifted term offsets that
// pattern every 4096 bytes. Byte 0 is 0, while byte 4096 is 1.
std::vector<std::uint8_t> plain_bytes() {
  std::vector<std::uint8_t> b(kObject);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
  return b;
}

std::vector<std::uint8_t> object_bytes(std::uint32_t chunk) {
  const auto plain = plain_bytes();
  auto w = lv::Lve1Writer::create(kKey, chunk, kId, plain.size());
  if (!w) std::abort();
  std::vector<std::uint8_t> out(w->header().begin(), w->header().end());
  std::size_t at = 0;
  while (!w->finished()) {
    std::vector<std::uint8_t> c(plain.begin() + static_cast<std::ptrdiff_t>(at),
                                plain.begin() + static_cast<std::ptrdiff_t>(at + w->next_plain_len()));
    // Advance before sealing: seal works in place and may change c's size, whereas the offset must
    // count plaintext only.
    at += c.size();
    if (!w->seal(c)) std::abort();
    out.insert(out.end(), c.begin(), c.end());
  }
  return out;
}

void BM_Lve1Encrypt(benchmark::State& state) {
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint8_t> buf = plain_bytes();
  // Shrinking a vector keeps its capacity, so the resizes in the timed loop need no allocation.
  buf.resize(chunk);
  buf.reserve(chunk + lv::kLve1TagLen);
  for (auto _ : state) {
    auto w = lv::Lve1Writer::create(kKey, chunk, kId, kObject);
    benchmark::DoNotOptimize(w->header().data());
    while (!w->finished()) {
      // Returns the buffer to plaintext length after the previous seal. Its contents are then the
      // last sealed output, which serves as the next input without a copy being timed.
      buf.resize(w->next_plain_len());
      if (!w->seal(buf)) std::abort();
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject));
}

void decrypt(benchmark::State& state, std::size_t piece) {
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  const auto object = object_bytes(chunk);
  const std::span<const std::uint8_t> all(object);
  for (auto _ : state) {
    auto r = lv::Lve1Reader::create(kKey, kId, kObject);
    std::size_t got = 0;
    const auto sink = [&](std::span<const std::uint8_t> p) {
      got += p.size();
      benchmark::DoNotOptimize(p.data());
      return true;
    };
    for (std::size_t at = 0; at < all.size(); at += piece)
      if (!r->feed(all.subspan(at, std::min(piece, all.size() - at)), sink)) std::abort();
    // The byte count catches a reader that finishes without having delivered the whole object.
    if (!r->finish() || got != kObject) std::abort();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject));
}
void BM_Lve1DecryptPieces(benchmark::State& state) { decrypt(state, kPiece); }
// A piece of 128 MiB exceeds the sealed object, so the loop in decrypt feeds it once.
void BM_Lve1DecryptWhole(benchmark::State& state) { decrypt(state, kObject * 2); }

// The reference: AES-256-GCM straight through EVP, chunk by chunk.
void reference(benchmark::State& state, bool encrypt) {
  const auto chunk = static_cast<std::size_t>(state.range(0));
  const auto in = plain_bytes();
  std::vector<std::uint8_t> out(chunk + 16);
  std::uint8_t nonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const auto aad = lv::chunk_aad(kId, 0, false);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, kKey.data(), nullptr, encrypt ? 1 : 0);
  std::uint8_t tag[16] = {};
  for (auto _ : state) {
    for (std::size_t at = 0; at < in.size(); at += chunk) {
      int outl = 0;
      nonce[11] = static_cast<std::uint8_t>(at / chunk);
      // Null cipher and key with -1 keep the key schedule and direction set before the loop; only
      // the nonce changes.
      EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce, -1);
      EVP_CipherUpdate(ctx, nullptr, &outl, aad.data(), static_cast<int>(aad.size()));
      // Every chunk is full because the chunk sizes divide 64 MiB: 64 chunks of 1 MiB or 8 of 8
      // MiB. Another size could read past the input.
      EVP_CipherUpdate(ctx, out.data(), &outl, in.data() + at, static_cast<int>(chunk));
      if (encrypt) {
        EVP_CipherFinal_ex(ctx, out.data() + chunk, &outl);
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
      } else {
        // GCM needs the expected tag before the final call when decrypting, but yields it only
        // after that call when encrypting.
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag);
        benchmark::DoNotOptimize(
            EVP_CipherFinal_ex(ctx, out.data() + chunk, &outl));  // fails: tag is made up
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObject));
}
void BM_OpensslGcmEncrypt(benchmark::State& state) { reference(state, true); }
void BM_OpensslGcmDecrypt(benchmark::State& state) { reference(state, false); }

// Each Arg becomes state.range(0), here 1 MiB and 8 MiB.
#define CHUNKS ->Arg(1 << 20)->Arg(8 << 20)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_OpensslGcmEncrypt) CHUNKS;
BENCHMARK(BM_Lve1Encrypt) CHUNKS;
BENCHMARK(BM_OpensslGcmDecrypt) CHUNKS;
BENCHMARK(BM_Lve1DecryptPieces) CHUNKS;
BENCHMARK(BM_Lve1DecryptWhole) CHUNKS;

}  // namespace

BENCHMARK_MAIN();
