// Scan-and-hash throughput with a warm page cache, beside the reference of the same run: the
// single-core SHA-256 speed of OpenSSL (1 MiB blocks) times the number of hashing threads.
//
//   large: a few large files, MB/s against the reference MB/s
//   small: tens of thousands of small files, files/s against the reference files/s (the
//          reference byte rate divided by the file size)
//
// The counter "ratio" is measured / reference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "scan.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"
#include "zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One large file per hashing thread at most 8: a file is hashed by one thread.
constexpr std::size_t kLargeFiles = 8;
constexpr std::size_t kLargeBytes = 128u << 20;
constexpr std::size_t kSmallFiles = 30000;
constexpr std::size_t kSmallBytes = 4096;

// Hashing threads as the scan command picks them: online processors clamped to 2..8.
unsigned hashing_threads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

// Single-core SHA-256 bytes per second, best of three passes over 256 MiB in 1 MiB blocks.
double sha256_single_core_rate() {
  static const double rate = [] {
    const std::string block = lv::test::incompressible_bytes(1u << 20, 7);
    double best = 0;
    for (int pass = 0; pass < 3; ++pass) {
      lv::Sha256 h;
      const auto t0 = Clock::now();
      for (int i = 0; i < 256; ++i) h.update(block);
      benchmark::DoNotOptimize(h.hex_digest());
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      best = std::max(best, 256.0 * block.size() / secs);
    }
    return best;
  }();
  return rate;
}

struct Corpus {
  lv::test::TempDir dir;
  std::size_t files = 0;
  std::size_t bytes = 0;
};

// Made on first use, removed at exit.
const Corpus& large_corpus() {
  static Corpus c;
  if (c.files == 0) {
    for (std::size_t i = 0; i < kLargeFiles; ++i)
      c.dir.write("large/design" + std::to_string(i) + ".pes",
                  lv::test::incompressible_bytes(kLargeBytes, static_cast<unsigned>(i)));
    c.files = kLargeFiles;
    c.bytes = kLargeFiles * kLargeBytes;
  }
  return c;
}

const Corpus& small_corpus() {
  static Corpus c;
  if (c.files == 0) {
    const std::string bytes = lv::test::incompressible_bytes(kSmallBytes, 1);
    for (std::size_t i = 0; i < kSmallFiles; ++i)
      c.dir.write("small/f" + std::to_string(i / 300) + "/d" + std::to_string(i) + ".pes", bytes);
    c.files = kSmallFiles;
    c.bytes = kSmallFiles * kSmallBytes;
  }
  return c;
}

void run_scan(benchmark::State& state, const Corpus& corpus, const char* sub) {
  const unsigned threads = hashing_threads();
  const fs::path root = corpus.dir / sub;
  lv::test::TempDir work;
  std::atomic<bool> stop{false};
  // Warm the page cache and check the corpus once before timing.
  auto first = lv::scan_source(root, work.path(), threads, stop, nullptr);
  if (!first || first->files.size() != corpus.files) {
    state.SkipWithError("scan failed");
    return;
  }
  double secs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = lv::scan_source(root, work.path(), threads, stop, nullptr);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double mb_s = iterations * static_cast<double>(corpus.bytes) / secs / 1e6;
  const double files_s = iterations * static_cast<double>(corpus.files) / secs;
  const double ref_mb_s = sha256_single_core_rate() * threads / 1e6;
  const double ref_files_s =
      ref_mb_s * 1e6 / (static_cast<double>(corpus.bytes) / static_cast<double>(corpus.files));
  state.counters["threads"] = threads;
  state.counters["MB/s"] = mb_s;
  state.counters["files/s"] = files_s;
  state.counters["ref_MB/s"] = ref_mb_s;
  state.counters["ref_files/s"] = ref_files_s;
  state.counters["ratio"] = mb_s / ref_mb_s;  // equals files/s over ref_files/s
}

void BM_Sha256SingleCore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sha256_single_core_rate());
  state.counters["MB/s"] = sha256_single_core_rate() / 1e6;
}
BENCHMARK(BM_Sha256SingleCore)->Iterations(1);

void BM_ScanLargeFiles(benchmark::State& state) { run_scan(state, large_corpus(), "large"); }
BENCHMARK(BM_ScanLargeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_ScanSmallFiles(benchmark::State& state) { run_scan(state, small_corpus(), "small"); }
BENCHMARK(BM_ScanSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
