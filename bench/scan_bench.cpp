// Scan-and-hash throughput with a warm page cache, beside a reference timed in the same run,
// scan and reference taking turns. Run it as it is and pinned to two cores
// (`taskset -c 0,1 scan_bench`): both sides take their thread count from the CPUs the process
// may use, as the scan command does.
//
//   scan:      lv::scan_source as the scan command calls it, without progress reports.
//   reference: the plainest fast program for the same work: one thread walks with readdir +
//              fstatat and hands the paths of regular files, as it finds them, to as many
//              threads as the scan hashes with, in batches (64 files or 4 MiB); each hashing
//              thread keeps one OpenSSL SHA-256 context and one 1 MiB buffer and opens, reads
//              and hashes file after file. No names checked, no archives opened, no results
//              kept, no progress reported.
//
// Counters: "ratio" is the reference's time over the scan's (1.00: as fast as the reference),
// the median over the rounds; "B/file" and "ref_B/file" the peak resident memory a scan added,
// per file, measured in a child process of its own.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_memory.hpp"
#include "scan.hpp"
#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Corpus {
  lv::test::TempDir dir;
  std::size_t files = 0;
  std::size_t bytes = 0;
};

// `files` files of `size` bytes, 300 to a folder; made on first use, removed at exit.
void fill(Corpus& c, std::size_t files, std::size_t size, bool same_bytes) {
  std::string folder;
  for (std::size_t i = 0; i < files; ++i) {
    if (i % 300 == 0) {
      folder = (c.dir / ("f" + std::to_string(i / 300))).string();
      fs::create_directories(folder);
    }
    const std::string bytes =
        lv::test::incompressible_bytes(size, same_bytes ? 1u : static_cast<unsigned>(i));
    const std::string path = folder + "/design" + std::to_string(i) + ".pes";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(fd);
  }
  c.files = files;
  c.bytes = files * size;
}

const Corpus& corpus(std::size_t files, std::size_t size) {
  static std::vector<std::pair<std::pair<std::size_t, std::size_t>, std::unique_ptr<Corpus>>> made;
  for (auto& [key, c] : made)
    if (key == std::pair{files, size}) return *c;
  auto c = std::make_unique<Corpus>();
  fill(*c, files, size, size < (1u << 20));
  made.emplace_back(std::pair{files, size}, std::move(c));
  return *made.back().second;
}

// The reference: walks with readdir + fstatat while `threads` threads hash what it finds.
std::size_t reference_walk_and_hash(const fs::path& root, unsigned threads) {
  constexpr std::size_t kBatchFiles = 64;
  constexpr std::uint64_t kBatchBytes = 4u << 20;
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::vector<std::string>> queue;
  bool walked = false;
  std::atomic<std::size_t> hashed{0};
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      std::vector<unsigned char> buffer(1u << 20);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      unsigned char digest[EVP_MAX_MD_SIZE];
      std::size_t done = 0;
      for (;;) {
        std::vector<std::string> batch;
        {
          std::unique_lock l(m);
          cv.wait(l, [&] { return walked || !queue.empty(); });
          if (queue.empty()) break;
          batch = std::move(queue.front());
          queue.pop_front();
        }
        for (const std::string& path : batch) {
          const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) continue;
          EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
          for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(n));
          ::close(fd);
          unsigned len = 0;
          EVP_DigestFinal_ex(ctx, digest, &len);
          benchmark::DoNotOptimize(digest);
          ++done;
        }
      }
      EVP_MD_CTX_free(ctx);
      hashed.fetch_add(done);
    });
  std::vector<std::string> batch;
  std::uint64_t batch_bytes = 0;
  const auto hand_over = [&] {
    {
      std::lock_guard l(m);
      queue.push_back(std::move(batch));
    }
    cv.notify_one();
    batch.clear();
    batch_bytes = 0;
  };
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
        batch.push_back(std::move(path));
        batch_bytes += static_cast<std::uint64_t>(st.st_size);
        if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes) hand_over();
      }
    }
    ::closedir(d);
  }
  if (!batch.empty()) hand_over();
  {
    std::lock_guard l(m);
    walked = true;
  }
  cv.notify_all();
  for (auto& t : pool) t.join();
  return hashed.load();
}

std::size_t scan(const fs::path& root, const fs::path& work, unsigned threads) {
  std::atomic<bool> stop{false};
  auto r = lv::scan_source(root, work, threads, stop, nullptr);
  return r ? r->files.size() : 0;
}

// The peak resident memory that one side adds, in bytes, measured in a fresh process (this
// program started again with "--memory"), whose heap holds nothing freed by earlier rounds.
double peak_added_bytes(const char* side, const fs::path& root, const fs::path& work, unsigned threads) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const std::string t = std::to_string(threads);
    ::execl("/proc/self/exe", "scan_bench", "--memory", side, root.c_str(), work.c_str(), t.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  return out.empty() ? 0 : std::stod(out) * 1024.0;
}

// The child's side of peak_added_bytes: prints the KiB added.
int measure_memory(char** argv) {
  const std::string side = argv[2];
  const unsigned threads = static_cast<unsigned>(std::stoul(argv[5]));
  bench::reset_peak_rss();
  const long before = bench::current_rss_kib();
  const std::size_t n =
      side == "scan" ? scan(argv[3], argv[4], threads) : reference_walk_and_hash(argv[3], threads);
  benchmark::DoNotOptimize(n);
  std::printf("%ld\n", bench::peak_rss_kib() - before);
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void run_scan(benchmark::State& state, std::size_t files, std::size_t size) {
  const Corpus& c = corpus(files, size);
  const unsigned threads = lv::scan_threads_for_this_process();
  const fs::path root = c.dir.path();
  lv::test::TempDir work;
  // Warm the page cache and check both sides once before timing.
  if (scan(root, work.path(), threads) != c.files) {
    state.SkipWithError("scan failed");
    return;
  }
  if (reference_walk_and_hash(root, threads) != c.files) {
    state.SkipWithError("reference failed");
    return;
  }
  std::vector<double> ours, ref;
  std::size_t round = 0;
  for (auto _ : state) {
    // Alternating which side goes first.
    const auto timed = [&](auto&& f) {
      const auto t0 = Clock::now();
      f();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    const auto scan_round = [&] {
      ours.push_back(timed([&] { benchmark::DoNotOptimize(scan(root, work.path(), threads)); }));
    };
    const auto ref_round = [&] {
      ref.push_back(timed([&] { benchmark::DoNotOptimize(reference_walk_and_hash(root, threads)); }));
    };
    if (round++ % 2 == 0) {
      scan_round();
      ref_round();
    } else {
      ref_round();
      scan_round();
    }
  }
  const double secs = median(ours), ref_secs = median(ref);
  state.counters["threads"] = threads;
  state.counters["files/s"] = static_cast<double>(c.files) / secs;
  state.counters["ref_files/s"] = static_cast<double>(c.files) / ref_secs;
  state.counters["MB/s"] = static_cast<double>(c.bytes) / secs / 1e6;
  state.counters["ref_MB/s"] = static_cast<double>(c.bytes) / ref_secs / 1e6;
  state.counters["ratio"] = ref_secs / secs;
  const double n = static_cast<double>(c.files);
  state.counters["B/file"] = peak_added_bytes("scan", root, work.path(), threads) / n;
  state.counters["ref_B/file"] = peak_added_bytes("reference", root, work.path(), threads) / n;
}

// A few large files, one per hashing thread at most 8: a file is hashed by one thread.
void BM_ScanLargeFiles(benchmark::State& state) { run_scan(state, 8, 128u << 20); }
BENCHMARK(BM_ScanLargeFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

void BM_ScanSmallFiles(benchmark::State& state) { run_scan(state, 30000, 4096); }
BENCHMARK(BM_ScanSmallFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

void BM_ScanTinyFiles(benchmark::State& state) { run_scan(state, 200000, 1024); }
BENCHMARK(BM_ScanTinyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string_view(argv[1]) == "--memory") return measure_memory(argv);
  std::printf(
      "scan:      lv::scan_source, no progress reports: walk, name checks, ZIP detection, results in\n"
      "           scan order, hashing on the scan's threads.\n"
      "reference: one thread walks with readdir + fstatat and hands file paths in batches (64 files or\n"
      "           4 MiB) to the same number of threads, each with one OpenSSL SHA-256 context and one\n"
      "           1 MiB buffer; nothing else. Threads: the CPUs this process may use, clamped to 2..8.\n"
      "ratio: reference time over scan time (medians of alternating rounds); B/file: peak memory added\n"
      "per file, each side measured once in a child process.\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
