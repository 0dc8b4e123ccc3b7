// Storing a scan of 100 000 files in one transaction, beside the floor: the same rows put in
// with one raw prepared INSERT in one transaction, on a database opened the same way.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "job_store.hpp"
#include "temp_dir.hpp"

namespace {

constexpr int kFiles = 100'000;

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

void BM_StoreScan(benchmark::State& state) {
  const auto files = scan_files();
  for (auto _ : state) {
    state.PauseTiming();
    lv::test::TempDir dir;
    auto store = lv::JobStore::open_in(dir.path());
    if (!store) std::abort();
    state.ResumeTiming();
    {
      auto hold = (*store)->lock();
      if (!lv::store_scan(hold.db(), kJob, files)) std::abort();
    }
    state.PauseTiming();
    store->reset();  // closing is not part of storing
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

void BM_RawSqliteInsert(benchmark::State& state) {
  const auto files = scan_files();
  for (auto _ : state) {
    state.PauseTiming();
    lv::test::TempDir dir;
    const auto file = dir / "imports.sqlite3";
    if (!lv::JobStore::open(file)) std::abort();  // makes the schema
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(
        db,
        "INSERT INTO job (client_job_id, root_path, root_name, state, created_at, skipped_json) "
        "VALUES ('lv_0123456789abcdef0123456789abcdef', '/home/user/Embroidery', 'Embroidery', 'review', "
        "1765000000, '{}')",
        nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO file (client_job_id, idx, rel_path, size, sha256, origin_kind, origin_path, "
        "origin_inner, state) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending')",
        -1, &s, nullptr);
    std::int64_t idx = 0;
    for (const auto& f : files) {
      const bool zip = f.origin.kind == lv::StoredOrigin::Kind::Zip;
      sqlite3_bind_text(s, 1, kJob.client_job_id.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 2, idx++);
      sqlite3_bind_text(s, 3, f.rel_path.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_int64(s, 4, static_cast<std::int64_t>(f.size));
      sqlite3_bind_text(s, 5, f.sha256.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 6, zip ? "zip" : "file", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 7, f.origin.path.c_str(), -1, SQLITE_STATIC);
      if (zip)
        sqlite3_bind_text(s, 8, f.origin.inner.c_str(), -1, SQLITE_STATIC);
      else
        sqlite3_bind_null(s, 8);
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) std::abort();
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}

BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_StoreScan)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
