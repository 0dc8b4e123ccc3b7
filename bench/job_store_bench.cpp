// Storing a scan of 100 000 files beside a raw prepared INSERT loop, the two taking turns in one
// benchmark (store, raw, raw, store, store, raw, ...) so that a change of load hits both alike.
//
//   both: a fresh "imports.sqlite3" in a new folder, opened by JobStore::open (its open flags,
//         extended result codes, busy time-out, journal_mode=WAL, synchronous=NORMAL,
//         foreign_keys=ON, default cache size, the schema with its key indexes); the same
//         connection, the same job row (state 'review') and the same file rows (idx 0.., state
//         'pending', origin 'file' or 'zip' with its member path) in one transaction.
//         Opening, making the folder and closing (which checkpoints the log) are not timed.
//   store: lv::store_scan on the store's connection: its kept statements, bound values checked
//          (sizes, UTF-8 of origin paths), fault-injection hook, commit or roll back.
//   raw: on the same kind of connection, "BEGIN"; one prepared INSERT for the job row and one
//        for the file rows, bound and stepped in a plain loop; "COMMIT". Nothing checked.
//
// Once, untimed, both databases are compared: they must hold the same rows.
// Counters: "ratio" is the median over the pairs of raw time / store time on the clock (1.00: as
// fast as the raw loop), "ratio_min" and "ratio_max" its spread, "cpu_ratio" the same on the
// thread's CPU time (without waits for the disk); "store_ms" and "raw_ms" are each side's median.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "job_store.hpp"
#include "temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFiles = 100'000;
constexpr int kPairs = 21;

std::vector<lv::NewFile> scan_files() {
  std::vector<lv::NewFile> files;
  files.reserve(kFiles);
  const std::string sha(64, 'c');
  for (int i = 0; i < kFiles; ++i) {
    std::string rel = "Designs " + std::to_string(i / 500) + "/flowers/design_" + std::to_string(i) + ".pes";
    lv::StoredOrigin origin{lv::StoredOrigin::Kind::File, "/home/user/Embroidery/" + rel, ""};
    if (i % 4 == 0) origin = {lv::StoredOrigin::Kind::Zip, "/home/user/Embroidery/pack.zip", rel};
    files.push_back({std::move(rel), static_cast<std::uint64_t>(20000 + i), sha, std::move(origin)});
  }
  return files;
}

const lv::NewJob kJob{"lv_0123456789abcdef0123456789abcdef", "/home/user/Embroidery", "Embroidery",
                      1765000000, R"({"byKind":{"video":3}})"};

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "job_store_bench: %s\n", what);
    std::abort();
  }
}

// A fresh store in its own folder, opened as the application opens it.
struct FreshStore {
  lv::test::TempDir dir;
  std::shared_ptr<lv::JobStore> store;
  FreshStore() {
    auto s = lv::JobStore::open_in(dir.path());
    check(s.has_value(), "cannot open the store");
    store = std::move(*s);
  }
};

// Time on the clock and on this thread's CPU, so that waiting for the disk shows apart.
struct Took {
  double wall = 0;
  double cpu = 0;
};

double thread_cpu_secs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class Stopwatch {
 public:
  Took took() const {
    return {std::chrono::duration<double>(Clock::now() - wall0_).count(), thread_cpu_secs() - cpu0_};
  }

 private:
  Clock::time_point wall0_ = Clock::now();
  double cpu0_ = thread_cpu_secs();
};

Took store_side(const std::vector<lv::NewFile>& files, lv::JobStore& store) {
  auto hold = store.lock();
  const Stopwatch watch;
  check(lv::store_scan(hold.db(), kJob, files).has_value(), "store_scan failed");
  return watch.took();
}

Took raw_side(const std::vector<lv::NewFile>& files, lv::JobStore& store) {
  auto hold = store.lock();
  sqlite3* db = hold.db().handle();
  const Stopwatch watch;
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK, "BEGIN failed");
  sqlite3_stmt* job = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO job (client_job_id, root_path, root_name, state, created_at, skipped_json) "
                     "VALUES (?1, ?2, ?3, 'review', ?4, ?5)",
                     -1, &job, nullptr);
  sqlite3_bind_text(job, 1, kJob.client_job_id.data(), static_cast<int>(kJob.client_job_id.size()),
                    SQLITE_STATIC);
  sqlite3_bind_text(job, 2, kJob.root_path.data(), static_cast<int>(kJob.root_path.size()), SQLITE_STATIC);
  sqlite3_bind_text(job, 3, kJob.root_name.data(), static_cast<int>(kJob.root_name.size()), SQLITE_STATIC);
  sqlite3_bind_int64(job, 4, kJob.created_at);
  sqlite3_bind_text(job, 5, kJob.skipped_json.data(), static_cast<int>(kJob.skipped_json.size()),
                    SQLITE_STATIC);
  check(sqlite3_step(job) == SQLITE_DONE, "job insert failed");
  sqlite3_finalize(job);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(
      db,
      "INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, "
      "origin_inner, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')",
      -1, &s, nullptr);
  std::int64_t idx = 0;
  for (const auto& f : files) {
    const bool zip = f.origin.kind == lv::StoredOrigin::Kind::Zip;
    const std::string& path = f.origin.path.native();
    sqlite3_bind_text(s, 1, kJob.client_job_id.data(), static_cast<int>(kJob.client_job_id.size()),
                      SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, idx++);
    sqlite3_bind_text(s, 3, f.rel_path.data(), static_cast<int>(f.rel_path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(f.size));
    sqlite3_bind_text(s, 5, f.sha256.data(), static_cast<int>(f.sha256.size()), SQLITE_STATIC);
    sqlite3_bind_text(s, 6, zip ? "zip" : "file", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 7, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    if (zip)
      sqlite3_bind_text(s, 8, f.origin.inner.data(), static_cast<int>(f.origin.inner.size()), SQLITE_STATIC);
    else
      sqlite3_bind_null(s, 8);
    check(sqlite3_step(s) == SQLITE_DONE, "file insert failed");
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "COMMIT failed");
  return watch.took();
}

// Both databases hold the same rows, byte for byte and type for type.
void check_same_rows(FreshStore& store_db, FreshStore& raw_db) {
  auto hold = raw_db.store->lock();
  sqlite3* db = hold.db().handle();
  const std::string attach = "ATTACH DATABASE '" + (store_db.dir / lv::kJobStoreFileName).string() + "' AS s";
  check(sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK, "ATTACH failed");
  const char* queries[] = {
      "SELECT (SELECT COUNT(*) FROM main.file), (SELECT COUNT(*) FROM s.file), "
      "(SELECT COUNT(*) FROM main.job), (SELECT COUNT(*) FROM s.job)",
      "SELECT COUNT(*) FROM (SELECT *, typeof(origin_path), typeof(origin_inner) FROM main.file EXCEPT "
      "SELECT *, typeof(origin_path), typeof(origin_inner) FROM s.file)",
      "SELECT COUNT(*) FROM (SELECT * FROM main.job EXCEPT SELECT * FROM s.job)",
  };
  for (const char* q : queries) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, q, -1, &st, nullptr) == SQLITE_OK, "compare query failed");
    check(sqlite3_step(st) == SQLITE_ROW, "compare query gave no row");
    if (sqlite3_column_count(st) == 4) {
      check(sqlite3_column_int64(st, 0) == kFiles && sqlite3_column_int64(st, 1) == kFiles,
            "file rows missing");
      check(sqlite3_column_int64(st, 2) == 1 && sqlite3_column_int64(st, 3) == 1, "job row missing");
    } else {
      check(sqlite3_column_int64(st, 0) == 0, "the two sides stored different rows");
    }
    sqlite3_finalize(st);
  }
  check(sqlite3_exec(db, "DETACH DATABASE s", nullptr, nullptr, nullptr) == SQLITE_OK, "DETACH failed");
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_StoreScan(benchmark::State& state) {
  const auto files = scan_files();
  std::vector<double> store_secs, raw_secs, ratios, cpu_ratios;
  int pair = 0;
  for (auto _ : state) {
    FreshStore a, b;
    Took ours, raw;
    // Turns alternate which side goes first.
    if (pair % 2 == 0) {
      ours = store_side(files, *a.store);
      raw = raw_side(files, *b.store);
    } else {
      raw = raw_side(files, *b.store);
      ours = store_side(files, *a.store);
    }
    if (pair == 0) check_same_rows(a, b);
    ++pair;
    state.SetIterationTime(ours.wall + raw.wall);
    store_secs.push_back(ours.wall);
    raw_secs.push_back(raw.wall);
    ratios.push_back(raw.wall / ours.wall);
    cpu_ratios.push_back(raw.cpu / ours.cpu);
  }
  state.counters["ratio"] = median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["cpu_ratio"] = median(cpu_ratios);
  state.counters["store_ms"] = median(store_secs) * 1e3;
  state.counters["raw_ms"] = median(raw_secs) * 1e3;
  state.SetLabel("store_scan vs raw prepared INSERT loop, same connection setup, pairs alternating");
}

BENCHMARK(BM_StoreScan)->Unit(benchmark::kMillisecond)->Iterations(kPairs)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "Storing %d files, each pair on two fresh databases opened by JobStore::open (WAL, "
      "synchronous=NORMAL, foreign_keys=ON, same schema and connection setup), in one transaction:\n"
      "  store: lv::store_scan (kept statements, checked values, fault hook, commit/rollback)\n"
      "  raw:   BEGIN; plain prepared INSERT of the job row and bind/step/reset loop of the file rows; "
      "COMMIT\n"
      "Open and close untimed; sides alternate first place; rows compared once. ratio = median of "
      "raw/store over %d pairs.\n",
      kFiles, kPairs);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
