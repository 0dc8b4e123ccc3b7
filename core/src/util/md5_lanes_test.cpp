#include "util/md5_lanes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "util/hex.hpp"
#include "util/sha256.hpp"

namespace lv {
namespace {

std::vector<std::uint8_t> random_bytes(std::mt19937& rng, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

std::string reference_md5(std::span<const std::uint8_t> bytes) {
  return md5_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> md5s_of(const std::vector<std::vector<std::uint8_t>>& inputs) {
  const std::vector<std::span<const std::uint8_t>> spans(inputs.begin(), inputs.end());
  std::vector<Md5Digest> digests(inputs.size());
  md5_many(spans, digests);
  std::vector<std::string> out;
  for (const auto& d : digests) out.push_back(hex_lower(d));
  return out;
}

TEST(Md5Many, KnownDigests) {
  const std::string_view abc = "abc";
  const std::vector<std::vector<std::uint8_t>> inputs = {{}, {abc.begin(), abc.end()}};
  EXPECT_EQ(md5s_of(inputs), (std::vector<std::string>{"d41d8cd98f00b204e9800998ecf8427e",
                                                       "900150983cd24fb0d6963f7d28e17f72"}));
  EXPECT_EQ(md5s_of({inputs[1]}), std::vector<std::string>{"900150983cd24fb0d6963f7d28e17f72"});
}

// Lengths on both sides of where the padding takes one block or two, in batches of every size
// from one (hashed alone) to more than one pass of lanes, of equal lengths and of one long
// input among short ones (it ends on its own).
TEST(Md5Many, MatchesOneAtATimeForEveryLengthAndBatchSize) {
  const std::vector<std::size_t> lengths = {0,   1,   55,  56,  57,   63,    64,   65,
                                            119, 120, 127, 128, 1000, 16441, 70000};
  std::vector<std::vector<std::size_t>> batches = {
      std::vector<std::size_t>(8, 16441), {70000, 3, 64, 1000}, {0, 0}};
  for (std::size_t count : {1, 2, 7, 8, 9, 17}) {
    batches.emplace_back();
    for (std::size_t i = 0; i < count; ++i)
      batches.back().push_back(lengths[(i * 5 + count) % lengths.size()]);
  }
  std::mt19937 rng(7);
  for (const auto& batch : batches) {
    std::vector<std::vector<std::uint8_t>> inputs;
    for (std::size_t n : batch) inputs.push_back(random_bytes(rng, n));
    const auto got = md5s_of(inputs);
    for (std::size_t i = 0; i < inputs.size(); ++i)
      EXPECT_EQ(got[i], reference_md5(inputs[i]))
          << "batch of " << inputs.size() << ", length " << inputs[i].size();
  }
}

// Threads hand in objects, drop some untaken, and take the digests of the rest, while other
// threads hash their bytes in batches: every digest is the MD5 of its own bytes.
TEST(Md5Batcher, EveryThreadGetsTheDigestOfItsOwnBytes) {
  Md5Batcher batcher;
  constexpr int kThreads = 12;
  constexpr int kRounds = 150;
  std::vector<int> wrong(kThreads, 0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        std::mt19937 rng(static_cast<unsigned>(t));
        std::vector<std::uint8_t> bytes;
        for (int r = 0; r < kRounds; ++r) {
          bytes = random_bytes(rng, rng() % 3000);
          Md5Batcher::Request request(batcher, bytes);
          if (r % 5 == 0) continue;  // given up before its digest was asked for
          if (hex_lower(request.digest()) != reference_md5(bytes)) ++wrong[static_cast<std::size_t>(t)];
        }
      });
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

}  // namespace
}  // namespace lv
