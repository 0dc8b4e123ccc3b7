// Cleaning one log line for the diagnostics report, at 1, 4 and 16 MiB, for lines made of runs
// of what its rules look at: "@", ":", "=", quotes, backslashes, schemes and secret names. The
// time a line takes must grow in proportion to its size: for each kind of line, the 1 MiB line is
// the reference, cleaned in the same benchmark, the two taking turns.
//
// Counters: "ns/B" is the time per byte of the line at its size, "ref_ns/B" that of the 1 MiB
// line of the same kind, "ratio" the median over the pairs of their quotient (1.00: the time per
// byte does not grow with the size; a line that takes time in proportion to the square of its
// size shows 16 at 16 MiB); "kept" is the cleaned line's size over the line's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/diag.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr int kPairs = 9;

// The pieces each kind of line repeats; a line of kind "mixed" draws them all at random.
struct Kind {
  const char* name;
  std::vector<std::string> pieces;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"at", {"https://u:p@h.example/?q=", "@", "@@@@", "a@"}},
      {"colon", {"https://h.example:", ":", "::", "a:", " a: "}},
      {"equals", {"a=", "=", "password=", "?code=", "&sig="}},
      {"quote", {"\"", "'", "\\\"", "\"token\":\"", "'key': '", "url=\"https://h.example/"}},
      {"backslash", {"\\", "\\\\", "\\u0026", "\\\\u00FC", "https://corp\\", "\\/"}},
      {"scheme", {"https://", "http://a?r=", "https:\\/\\/", "ftp://u:p@h.example", "#r=http://"}},
      {"secret",
       {"Authorization: Basic x ", "Bearer x ", "Cookie: a=b; ", "api_key=\"v\" ", "'sig': 'v', ",
        "\\\"token\\\":\\\"v\\\",", "password=v&", "?code=v&", "lvd_x ",
        "lvd_" + std::string(43, 'e') + " "}},
      {"mixed", {}},
  };
  return all;
}

// A line of `size` bytes of the kind's pieces, drawn at random from a fixed seed.
std::string make_line(const Kind& kind, std::size_t size) {
  std::vector<std::string> pieces = kind.pieces;
  if (pieces.empty())
    for (const auto& k : kinds()) pieces.insert(pieces.end(), k.pieces.begin(), k.pieces.end());
  std::mt19937 rng(55);
  std::string line;
  line.reserve(size + 64);
  while (line.size() < size) line += pieces[rng() % pieces.size()];
  line.resize(size);
  return line;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double clean_secs(const std::string& line, const lv::diag::Secrets& secrets) {
  const auto t0 = Clock::now();
  auto out = lv::diag::clean_log_line(line, secrets);
  benchmark::DoNotOptimize(out);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void BM_CleanLine(benchmark::State& state) {
  const auto& kind = kinds()[static_cast<std::size_t>(state.range(0))];
  const auto size = static_cast<std::size_t>(state.range(1)) * kMiB;
  const std::string line = make_line(kind, size);
  const std::string reference = make_line(kind, kMiB);
  const lv::diag::Secrets secrets{{"lvd_" + std::string(43, 'e')}, "lvd_"};
  std::vector<double> per_byte, ref_per_byte, ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double ours = 0, ref = 0;
    if (ours_first) {
      ours = clean_secs(line, secrets);
      ref = clean_secs(reference, secrets);
    } else {
      ref = clean_secs(reference, secrets);
      ours = clean_secs(line, secrets);
    }
    ours_first = !ours_first;
    state.SetIterationTime(ours);
    per_byte.push_back(ours * 1e9 / static_cast<double>(size));
    ref_per_byte.push_back(ref * 1e9 / static_cast<double>(kMiB));
    ratios.push_back(per_byte.back() / ref_per_byte.back());
  }
  state.SetLabel(kind.name);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
  state.counters["ns/B"] = median(per_byte);
  state.counters["ref_ns/B"] = median(ref_per_byte);
  state.counters["ratio"] = median(ratios);
  state.counters["kept"] =
      static_cast<double>(lv::diag::clean_log_line(line, secrets).size()) / static_cast<double>(size);
}

void kinds_and_sizes(benchmark::internal::Benchmark* b) {
  for (std::size_t k = 0; k < kinds().size(); ++k)
    for (const int mib : {1, 4, 16}) b->Args({static_cast<std::int64_t>(k), mib});
}

}  // namespace

BENCHMARK(BM_CleanLine)
    ->Apply(kinds_and_sizes)
    ->ArgNames({"kind", "MiB"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kPairs)
    ->UseManualTime();

BENCHMARK_MAIN();
