// Scan-and-hash throughput with a warm page cache, beside a reference timed in the same run,
// scan and reference taking turns:
//
//   reference: a bare program doing the least a scan must do: it walks the folder with readdir +
//              fstatat and hands every regular file, as it is found, to as many threads as the
//              scan hashes with, which open, read (1 MiB blocks) and SHA-256 it. No names are
//              checked, no archives opened, no results kept in order, no progress reported.
//   large: a few large files; small: tens of thousands of small files.
//
// The counter "ratio" is the reference's time over the scan's (1.00: as fast as the reference);
// "ratio_sha_rate" compares with the single-core SHA-256 speed times the hashing threads.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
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

// The reference: walks with readdir + fstatat while `threads` threads hash what it finds.
std::size_t reference_walk_and_hash(const fs::path& root, unsigned threads) {
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> queue;
  bool walked = false;
  std::atomic<std::size_t> hashed{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      std::vector<char> buffer(1u << 20);
      lv::Sha256 h;
      for (;;) {
        std::string path;
        {
          std::unique_lock l(m);
          cv.wait(l, [&] { return walked || !queue.empty(); });
          if (queue.empty()) return;
          path = std::move(queue.front());
          queue.pop_front();
        }
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
          h.update(buffer.data(), static_cast<std::size_t>(n));
        ::close(fd);
        benchmark::DoNotOptimize(h.hex_digest());
        hashed.fetch_add(1);
      }
    });
  std::vector<std::string> dirs{root.string()};
  while (!dirs.empty()) {
    const std::string dir = std::move(dirs.back());
    dirs.pop_back();
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    for (const dirent* e; (e = ::readdir(d)) != nullptr;) {
      if (e->d_name[0] == '.') continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = dir + "/" + e->d_name;
      if (S_ISDIR(st.st_mode)) {
        dirs.push_back(std::move(path));
      } else if (S_ISREG(st.st_mode)) {
        {
          std::lock_guard l(m);
          queue.push_back(std::move(path));
        }
        cv.notify_one();
      }
    }
    ::closedir(d);
  }
  {
    std::lock_guard l(m);
    walked = true;
  }
  cv.notify_all();
  for (auto& t : pool) t.join();
  return hashed.load();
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
  double secs = 0, ref_secs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = lv::scan_source(root, work.path(), threads, stop, nullptr);
    secs += std::chrono::duration<double>(Clock::now() - t0).count();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    const auto t1 = Clock::now();
    if (reference_walk_and_hash(root, threads) != corpus.files) state.SkipWithError("reference failed");
    ref_secs += std::chrono::duration<double>(Clock::now() - t1).count();
    state.ResumeTiming();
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
  state.counters["ref_walk_files/s"] = iterations * static_cast<double>(corpus.files) / ref_secs;
  state.counters["ratio_sha_rate"] = mb_s / ref_mb_s;  // equals files/s over ref_files/s
  state.counters["ratio"] = ref_secs / secs;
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
