// A whole import into the substitute service on loopback, beside the same encrypted bytes sent by
// 16 plain keep-alive PUT threads in the same run; with the peak memory the import added. Run it
// as it is and pinned to two cores (`taskset -c 0,1 import_bench`; the service is pinned too).
//
// Two folders: a few large files (4 x 64 MiB) and many small ones (3000 x 16 KiB). For each, the
// reference registers a job for the same files, encrypts every object in memory beforehand and
// PUTs them on 16 threads, each with one libcurl handle of its own set up once and kept (one
// connection each, nothing shared, trusting only the service's authority as the import does), so
// only the sending is timed. For the small files also the same 16 threads making each object
// just before its PUT (read, SHA-256 checked, sealed): what any import has to do for a file
// beside the sending, done the plainest way. The service runs as a program of its own, so the
// memory figure is the import's alone.
//
// `import_bench profile` (or `profile-reference`, `profile-making`) runs only the small import
// (or only the plain PUTs, or the PUTs making their objects) eight times, for a profiler; with
// PERF_CTL_FIFO naming the control fifo of `perf record -D -1 --control fifo:...`, only the timed
// part is recorded.

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "bench_memory.hpp"
#include "import/registration.hpp"
#include "import/runner.hpp"
#include "import/scan_store.hpp"
#include "import/staging.hpp"
#include "lve1.hpp"
#include "lve1_objects.hpp"
#include "scan.hpp"
#include "service_process.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace {

using bench::current_rss_kib;
using bench::peak_rss_kib;
using bench::reset_peak_rss;
using bench::ServiceProcess;

using Clock = std::chrono::steady_clock;

// Ends the benchmark, saying where.
[[noreturn]] void die(int line) {
  std::fprintf(stderr, "import_bench: failed at line %d\n", line);
  std::abort();
}

class NullSink final : public lv::EventSink {
 public:
  void emit(std::string_view, const nlohmann::ordered_json&) override {}
};

// The real clock, counting the waits the import makes (back-offs, retries).
class CountingClock final : public lv::Clock {
 public:
  TimePoint now() override { return real_->now(); }
  void sleep_for(Duration d) override {
    waits.fetch_add(1);
    real_->sleep_for(d);
  }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t hi) override { return real_->uniform(lo, hi); }
  std::atomic<int> waits{0};

 private:
  std::shared_ptr<lv::Clock> real_ = lv::system_clock();
};

// CPU seconds (user + system) of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The service's heap on huge pages: on this kind of virtual machine a page fault costs tens of
// microseconds, and the faults of the memory the service fills with what it stores take most
// of its time. Without them both sides go faster and the ratio shows more of the import's own
// cost.
const std::vector<std::string> kHugePages = {
    "GLIBC_TUNABLES=glibc.malloc.hugetlb=1:glibc.malloc.top_pad=33554432"};

struct Setup {
  lv::test::TempDir tmp, data, src;
  lv::test::ScopedEnv tmpdir{"TMPDIR", tmp.path()};
  ServiceProcess service;
  std::shared_ptr<lv::ImportCore> core = std::make_shared<lv::ImportCore>();

  explicit Setup(bool huge_pages)
      : service({"--ca-out", (tmp / "ca.pem").string()},
                huge_pages ? kHugePages : std::vector<std::string>{}) {
    lv::HttpSettings settings;
    settings.ca_pem = read_all(tmp / "ca.pem");
    core->api = std::make_shared<lv::ApiClient>(*lv::HttpClient::create(settings), service.https());
    lv::store_api_setting(*core->api, "test-token", std::nullopt);
    core->store = *lv::JobStore::open_in(data.path());
  }

  std::string store_job(const std::filesystem::path& root) {
    const std::string id = lv::new_client_job_id();
    std::atomic<bool> stop{false};
    auto scan = lv::scan_source(root, lv::import_temp_dir(id), 8, stop, [](const lv::ScanProgress&) {});
    if (!scan) die(__LINE__);
    auto hold = core->store->lock();
    if (!lv::store_scan(hold.db(), lv::NewJob{id, root.string(), scan->root_name, 1, "{}"},
                        lv::new_files_from(*scan)))
      die(__LINE__);
    return id;
  }
};

std::filesystem::path make_folder(lv::test::TempDir& src, const std::string& name, int files,
                                  std::size_t size) {
  std::string content(size, '\0');
  for (int i = 0; i < files; ++i) {
    for (std::size_t j = 0; j < size; j += 64) content[j] = static_cast<char>(i + j / 64);
    src.write(name + "/f" + std::to_string(i) + ".pes", content);
  }
  return src / name;
}

struct Side {
  double seconds = 0;
  std::uint64_t bytes = 0;  // the objects' bytes sent
  double service_cpu = 0;   // CPU seconds the service spent meanwhile
  double own_cpu = 0;       // and this process
  double mb_s() const { return static_cast<double>(bytes) / seconds / 1e6; }
};

// With `profiled`, a profiler listening on the fifo named by PERF_CTL_FIFO (perf record --control)
// is told to record only while the import runs.
void tell_profiler(const char* what) {
  if (const char* fifo = std::getenv("PERF_CTL_FIFO")) {
    std::ofstream ctl(fifo);
    ctl << what << '\n';
  }
}

constexpr int kReferenceThreads = 16;

// Where the reference's objects come from: encrypted in memory before its clock starts, or made
// by each sending thread just before the PUT, the least an import does for a small file besides
// sending it: the file read into one buffer of the thread's own, its SHA-256 checked, the chunk
// sealed in place (files of one chunk only).
enum class Objects { Prepared, MadeBeforeEachPut };

struct Put {
  std::string url;
  std::string object;      // prepared
  const lv::FileRow* row;  // made
  std::string object_id;   // made
};

// Makes the object of `put` in `object`, as an import must: read, checked, sealed.
void make_object(const lv::ServerJob& job, const Put& put, std::optional<lv::Lve1Writer>& writer,
                 std::vector<std::uint8_t>& object) {
  const std::uint64_t size = put.row->size;
  if (!writer) {
    auto w = lv::Lve1Writer::create(job.data_key, job.chunk_size, put.object_id, size);
    if (!w) die(__LINE__);
    writer.emplace(std::move(*w));
  } else if (!writer->restart(put.object_id, size)) {
    die(__LINE__);
  }
  if (writer->plan().count != 1) die(__LINE__);
  const auto& header = writer->header();
  const std::size_t plain = writer->next_plain_len();
  object.resize(header.size() + plain + lv::kLve1TagLen);
  std::memcpy(object.data(), header.data(), header.size());
  const std::span<std::uint8_t> piece = std::span(object).subspan(header.size());
  const int fd = ::open(put.row->origin.path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::read(fd, piece.data(), plain) != static_cast<ssize_t>(plain)) die(__LINE__);
  ::close(fd);
  lv::Sha256 sha;
  sha.update(piece.data(), plain);
  if (sha.hex_digest() != put.row->sha256 || !writer->seal(piece)) die(__LINE__);
}

// The same bytes by plain PUTs: a registered job, its tickets, every object encrypted before or
// made by the sending thread.
Side reference_round(Setup& s, const std::filesystem::path& root, Objects objects = Objects::Prepared,
                     bool profiled = false) {
  const std::string id = s.store_job(root);
  auto created = lv::create_server_job(*s.core, id);
  if (!created) die(__LINE__);
  const auto job = lv::find_server_job(*s.core, id);
  std::vector<lv::FileRow> rows;
  {
    auto hold = s.core->store->lock();
    rows = *lv::list_job_files(hold.db(), id);
  }
  auto tickets = lv::call_api<lv::R>(*s.core->api, lv::import_job_path(job->job_id, "/urls"), "{}");
  if (!tickets) die(__LINE__);

  Side side;
  std::vector<Put> puts;
  for (const auto& t : tickets->items) {
    const auto& row = rows[static_cast<std::size_t>(t.idx)];
    Put put{t.put_url, {}, &row, t.aad_object_id};
    if (objects == Objects::Prepared) {
      const std::string plain = read_all(row.origin.path);
      auto object = lv::test::lve1_encrypt(
          job->data_key, job->chunk_size, t.aad_object_id,
          std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
      put.object.assign(object->begin(), object->end());
    }
    side.bytes += lv::chunk_plan(job->chunk_size, row.size)->object_size();
    puts.push_back(std::move(put));
  }
  std::atomic<std::size_t> next{0};
  const std::string ca = read_all(s.tmp / "ca.pem");
  const double service0 = cpu_seconds(s.service.pid()), own0 = cpu_seconds(getpid());
  if (profiled) tell_profiler("enable");
  const auto start = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kReferenceThreads; ++i)
      threads.emplace_back([&] {
        CURL* c = curl_easy_init();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/octet-stream");
        headers = curl_slist_append(headers, "Expect:");
        curl_blob blob{const_cast<char*>(ca.data()), ca.size(), CURL_BLOB_COPY};
        curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        // Only the service's authority, as the import's client trusts when given one (with the
        // system's folder of authorities also in, each PUT here costs about 8 us less).
        curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(
            c, CURLOPT_READFUNCTION, +[](char* out, size_t size, size_t n, void* user) {
              auto* body = static_cast<std::string_view*>(user);
              const std::size_t take = std::min(size * n, body->size());
              std::memcpy(out, body->data(), take);
              body->remove_prefix(take);
              return take;
            });
        curl_easy_setopt(
            c, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
        std::optional<lv::Lve1Writer> writer;
        std::vector<std::uint8_t> made;
        for (std::size_t k; (k = next.fetch_add(1)) < puts.size();) {
          std::string_view body = puts[k].object;
          if (objects == Objects::MadeBeforeEachPut) {
            make_object(*job, puts[k], writer, made);
            body = std::string_view(reinterpret_cast<const char*>(made.data()), made.size());
          }
          curl_easy_setopt(c, CURLOPT_URL, puts[k].url.c_str());
          curl_easy_setopt(c, CURLOPT_READDATA, &body);
          curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
          long status = 0;
          if (curl_easy_perform(c) != CURLE_OK ||
              curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
            die(__LINE__);
        }
        curl_slist_free_all(headers);
        curl_easy_cleanup(c);
      });
  }
  side.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (profiled) tell_profiler("disable");
  side.service_cpu = cpu_seconds(s.service.pid()) - service0;
  side.own_cpu = cpu_seconds(getpid()) - own0;
  return side;
}

struct ImportRound {
  Side side;
  int waits = 0;
  long peak_added_kib = 0;
};

ImportRound import_round(Setup& s, const std::filesystem::path& root, bool profiled = false) {
  const std::string id = s.store_job(root);
  if (profiled) tell_profiler("enable");
  auto clock = std::make_shared<CountingClock>();
  s.core->clock = clock;
  reset_peak_rss();
  ImportRound round;
  const long rss_before = current_rss_kib();
  const double service0 = cpu_seconds(s.service.pid()), own0 = cpu_seconds(getpid());
  const auto start = Clock::now();
  auto outcome =
      lv::run_import_job(id, s.core, std::make_shared<NullSink>(), std::make_shared<lv::ImportControl>());
  round.side.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (profiled) tell_profiler("disable");
  round.side.service_cpu = cpu_seconds(s.service.pid()) - service0;
  round.side.own_cpu = cpu_seconds(getpid()) - own0;
  round.peak_added_kib = peak_rss_kib() - rss_before;
  round.waits = clock->waits.load();
  const auto* done = outcome ? std::get_if<lv::ImportDone>(&*outcome) : nullptr;
  if (done == nullptr || done->failed != 0) die(__LINE__);
  const std::uint64_t chunk = lv::find_server_job(*s.core, id)->chunk_size;
  auto hold = s.core->store->lock();
  for (const auto& f : *lv::list_job_files(hold.db(), id)) {
    if (f.state != lv::FileState::Verified) die(__LINE__);
    round.side.bytes += lv::chunk_plan(chunk, f.size)->object_size();  // the encrypted size
  }
  return round;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Medians over rounds of one side.
struct Medians {
  std::vector<double> mbs, cpu, service;
  void add(const Side& side) {
    mbs.push_back(side.mb_s());
    cpu.push_back(side.own_cpu);
    service.push_back(side.service_cpu);
  }
};

// `rounds` rounds of each side, each round on a service of its own so every side meets the same
// service state, the side that goes first changing from round to round; the ratios are of the
// medians. With `made`, also the reference that makes each object on its sending thread (files
// of one chunk).
void run_case(const char* name, int files, std::size_t size, int rounds, bool huge_pages = false,
              bool made = false) {
  Medians import_m, ref_m, made_m;
  int waits = 0;
  long peak_kib = 0;
  for (int p = 0; p < rounds; ++p) {
    Setup s(huge_pages);
    const auto root = make_folder(s.src, "import", files, size);
    const auto ref_root = make_folder(s.src, "reference", files, size);
    const auto made_root = made ? make_folder(s.src, "made", files, size) : std::filesystem::path();
    Side ours, ref, by_threads;
    const std::vector<std::function<void()>> sides = {
        [&] {
          const ImportRound r = import_round(s, root);
          ours = r.side;
          waits += r.waits;
          peak_kib = std::max(peak_kib, r.peak_added_kib);
        },
        [&] { ref = reference_round(s, ref_root); },
        [&] { by_threads = reference_round(s, made_root, Objects::MadeBeforeEachPut); },
    };
    const int count = made ? 3 : 2;
    for (int k = 0; k < count; ++k) sides[static_cast<std::size_t>((p + k) % count)]();
    import_m.add(ours);
    ref_m.add(ref);
    std::printf(
        "  %-14s round %d: import %7.1f MB/s (%5.2f s)   16 plain PUTs %7.1f MB/s (%5.2f s)   ratio %.2f",
        name, p + 1, ours.mb_s(), ours.seconds, ref.mb_s(), ref.seconds, ours.mb_s() / ref.mb_s());
    if (made) {
      made_m.add(by_threads);
      std::printf("   making objects %7.1f MB/s (%5.2f s)   import/making %.2f", by_threads.mb_s(),
                  by_threads.seconds, ours.mb_s() / by_threads.mb_s());
    }
    std::printf("\n");
  }
  std::printf(
      "%-16s median: import %7.1f MB/s   16 plain PUTs %7.1f MB/s   ratio %.2f   waits %d   peak memory "
      "added %ld MiB\n"
      "%-16s CPU seconds (median): import %.2f + service %.2f   16 plain PUTs %.2f + service %.2f\n",
      name, median(import_m.mbs), median(ref_m.mbs), median(import_m.mbs) / median(ref_m.mbs), waits,
      peak_kib / 1024, "", median(import_m.cpu), median(import_m.service), median(ref_m.cpu),
      median(ref_m.service));
  if (made)
    std::printf(
        "%-16s 16 PUT threads making their objects: %7.1f MB/s   import/making %.2f   "
        "making/plain %.2f   CPU seconds %.2f + service %.2f\n",
        "", median(made_m.mbs), median(import_m.mbs) / median(made_m.mbs),
        median(made_m.mbs) / median(ref_m.mbs), median(made_m.cpu), median(made_m.service));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";  // "large" or "small": one case only
  if (only == "profile-reference" || only == "profile-making") {
    const Objects objects = only == "profile-making" ? Objects::MadeBeforeEachPut : Objects::Prepared;
    for (int p = 0; p < 8; ++p) {
      Setup s(false);
      const Side r = reference_round(s, make_folder(s.src, "reference", 3000, 16u << 10), objects, true);
      std::printf("16 plain PUTs %.1f MB/s (%.2f s), CPU %.2f\n", r.mb_s(), r.seconds, r.own_cpu);
    }
    return 0;
  }
  if (only == "profile") {  // the small import alone, again and again, to be looked at by a profiler
    for (int p = 0; p < 8; ++p) {
      Setup s(false);
      const auto root = make_folder(s.src, "import", 3000, 16u << 10);
      const ImportRound r = import_round(s, root, true);
      std::printf("import %.1f MB/s (%.2f s), CPU %.2f\n", r.side.mb_s(), r.side.seconds, r.side.own_cpu);
    }
    return 0;
  }
  std::printf(
      "import: the whole run as timed: job registration, one ticket request, reading and encrypting every "
      "file,\n"
      "        the PUTs (8 at a time, 16 after 100 in a row), every state write, confirmations by 50, the "
      "end call.\n"
      "16 plain PUTs: only the PUTs are timed, of objects registered, ticketed and encrypted in memory "
      "beforehand,\n"
      "        on 16 threads, each with its own libcurl handle set up once and kept open. The ratio is "
      "import MB/s over\n"
      "        16 plain PUTs MB/s,\n"
      "        of the medians over rounds (one of each side, on a new service) that change which side goes "
      "first.\n"
      "making objects (small files): the same 16 threads, timed while each reads a file, checks its "
      "SHA-256,\n"
      "        seals it into the object in a buffer of its own and PUTs it: what an import must do for "
      "a file\n"
      "        beside sending it, with none of the registration, state writes or confirmations.\n"
      "        import/making is import MB/s over theirs, making/plain theirs over the 16 plain PUTs'.\n");
  if (only != "small") run_case("4 x 64 MiB", 4, 64u << 20, 2);
  if (only != "large") {
    run_case("3000 x 16 KiB", 3000, 16u << 10, 5, false, true);
    std::printf(
        "The same with the service's heap on huge pages (its page faults cost both sides most of the "
        "time):\n");
    run_case("3000 x 16 KiB", 3000, 16u << 10, 5, true, true);
  }
  return 0;
}
