#include "scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "names.hpp"
#include "util/beneath.hpp"
#include "util/fatal.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "zip.hpp"

namespace lv {

namespace fs = std::filesystem;

#ifdef LV_TEST_HOOKS
std::function<void(const std::atomic<std::uint32_t>&)> scan_hooks::before_metadata_wake;
std::function<void()> scan_hooks::after_metadata_offered;
std::function<void()> scan_hooks::before_checking_report;
std::function<void()> scan_hooks::after_total_known;
#endif

namespace {

constexpr std::size_t kHashBlock = 1024 * 1024;

bool is_executable_extension(std::string_view ext) {
  static constexpr std::string_view kExtensions[] = {"exe", "msi", "bat", "cmd", "com", "scr", "dll",
                                                     "app", "dmg", "pkg", "ps1", "vbs", "jar", "sh"};
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// A "/"-separated piece of 256 bytes or more, or one holding a control character.
bool has_long_or_control_piece(std::string_view rel_path) {
  std::size_t piece_len = 0;
  std::size_t pos = 0;
  while (pos < rel_path.size()) {
    if (rel_path[pos] == '/') {
      piece_len = 0;
      ++pos;
      continue;
    }
    const auto c = static_cast<unsigned char>(rel_path[pos]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return true;
      if (++piece_len >= 256) return true;
      ++pos;
      continue;
    }
    const auto d = utf8::decode(rel_path, pos);
    const std::size_t len = d ? d->length : 1;
    if (d && is_control(d->code_point)) return true;
    piece_len += len;
    if (piece_len >= 256) return true;
    pos += len;
  }
  return false;
}

// The last component that names something: "" and "." are passed over; nullopt when that is
// the root or "..".
std::optional<std::string> last_normal_component(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == ".") continue;
    if (s == ".." || part == p.root_directory() || part == p.root_name()) {
      last.reset();
      continue;
    }
    last = s;
  }
  return last;
}

// Extracts one archive, open at `archive_fd`, into its folder below `work_dir` and classifies its
// members as prefix + display path. `archive`: its path, which names its extraction folder.
void add_zip_source(ScanState& state, int archive_fd, const std::string& archive, const fs::path& work_dir,
                    std::string_view prefix, const std::atomic<bool>& stop) {
  const fs::path dir = zip_extract_dir(work_dir, archive);
  std::vector<ZipMember> members;
  scan_zip(archive_fd, dir, "", "", 0, state.skipped, members, &stop);
  for (auto& m : members)
    classify_file(state, std::string(prefix) + m.display_rel, dir / m.disk_rel, m.size,
                  FromZip{archive, m.disk_rel});
}

// --- folder entries ---

constexpr unsigned char kTypeUnreadable = 0xFF;

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, another DT_ value, or kTypeUnreadable
  std::uint64_t size;  // regular files: from their metadata, 0 when it cannot be read
};

// Fills in the type (links not followed) and size of an entry that needs its metadata: a regular
// file, or an entry of unknown type.
void stat_entry(int dir_fd, DirEntry& e) {
  if (e.type != DT_REG && e.type != DT_UNKNOWN) return;
  struct stat st;
  if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    e.type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
    e.size = static_cast<std::uint64_t>(st.st_size);
  } else if (e.type == DT_UNKNOWN) {
    e.type = kTypeUnreadable;
  }
}

// The metadata of a run of entries of one folder, read by a hashing thread ahead of the walk or
// by the walking thread itself, whichever comes first.
struct StatChunk {
  static constexpr std::size_t kEntries = 32;
  enum : int { waiting, reading, done };
  std::atomic<int> state{waiting};
  // The scan's count of runs that hashing threads have read, through which they wake the walk:
  // it outlives every run, which the walk may free as soon as it sees one done.
  std::atomic<std::uint32_t>* reads = nullptr;
  int dir_fd = -1;
  DirEntry* first = nullptr;
  std::size_t count = 0;

  // True when nobody has started on it before: the caller then reads it.
  bool claim() {
    int expected = waiting;
    return state.compare_exchange_strong(expected, reading);
  }
  void read() const {
    for (std::size_t i = 0; i < count; ++i) stat_entry(dir_fd, first[i]);
  }
  // On a hashing thread, after read(). Once marked done the run may be freed at any moment, so
  // the walk is woken through the scan's count, never through the run.
  void mark_read_and_wake() {
    std::atomic<std::uint32_t>& woken = *reads;
    state.store(done);
#ifdef LV_TEST_HOOKS
    if (scan_hooks::before_metadata_wake) scan_hooks::before_metadata_wake(woken);
#endif
    woken.fetch_add(1);
    woken.notify_all();
  }
  // On the walking thread (the only one that waits for a chunk): returns once the metadata is
  // read, by this thread if nobody has started on it.
  void finish() {
    if (claim()) {
      read();
      state.store(done, std::memory_order_release);
      return;
    }
    settle();
  }
  // Returns once no thread reads it any more, without reading it.
  void settle() {
    int expected = waiting;
    if (state.compare_exchange_strong(expected, done)) return;
    // The count is read before the state: a run marked done after that read has moved the count.
    for (;;) {
      const std::uint32_t seen = reads->load();
      if (state.load() == done) return;
      reads->wait(seen);
    }
  }
};

// --- hashing ---

// What hashing one candidate gave.
struct Hashed {
  std::string sha256;  // empty: the file could not be opened or read
  std::uint64_t size = 0;
};

// How a file is opened to be hashed. Only a regular file is read (checked once it is open): one
// replaced since the walk by a link, a pipe or a device could block or never end.
constexpr int kFileFlags = kBeneathFileFlags;

// Hashes the file open at `fd` (-1: it could not be opened) and closes it. `buffer`: kHashBlock
// bytes, made on first use.
bool hash_file(int fd, Sha256& h, std::unique_ptr<char[]>& buffer, Hashed& out) {
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Not filled beforehand: small files touch only the first pages of it.
  if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kHashBlock);
  std::uint64_t size = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kHashBlock);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    h.update(buffer.get(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  std::string digest = h.hex_digest();  // also starts the context over for the next file
  if (!ok) return false;
  out = Hashed{std::move(digest), size};
  return true;
}

constexpr std::size_t kHandOverFiles = 64;
constexpr std::uint64_t kHandOverBytes = 4u << 20;
constexpr std::size_t kTakeFiles = 16;

// Hashes candidates on worker threads while the walk still finds them. A candidate is handed
// over only after the progress report that counted it as found. Checking reports need the
// number of candidates, so files hashed before the walk ended are reported once it has.
// A failed check on a worker ends the scan: the walk's thread fails it again as its own.
class HashJob {
 public:
  HashJob(const std::atomic<bool>& stop, const ScanProgressFn& progress) : stop_(stop), progress_(progress) {}
  HashJob(const HashJob&) = delete;
  HashJob& operator=(const HashJob&) = delete;
  ~HashJob() { join(); }

  // Before start(), for a folder: the files the walk finds are below the folder open at
  // `root_fd`, which stays open until the workers are joined, and their paths begin with that
  // folder's path, which is `root_chars` bytes long with the slash after it. They are opened below
  // it, following no link and never leaving it, whatever was swapped for a link since the walk
  // listed them: such a file fails to open (ELOOP, EXDEV, ENOTDIR) and counts as unreadable. With
  // `openat2` (where opens_beneath(root_fd)) each in one call, else one folder at a time.
  void open_files_beneath(int root_fd, std::size_t root_chars, bool openat2) {
    root_fd_ = root_fd;
    root_chars_ = root_chars;
    openat2_ = openat2;
  }

  void start(unsigned threads) {
    threads_ = threads;
    for (unsigned i = 0; i < threads; ++i) {
      try {
        pool_.emplace_back([this] { relay_.run([&] { work(); }); });
      } catch (const std::system_error&) {
        break;  // go on with the threads there are
      }
    }
  }

  // Hands over the candidates [handed_, files.size()); the workers read them in place. Unless
  // `all`, small files wait until there are enough of them to be worth a wake-up.
  void hand_over(const BlockList<FileCandidate>& files, bool all) {
    relay_.raise();
    for (; seen_ < files.size(); ++seen_) pending_bytes_ += files[seen_].size;
    const std::size_t pending = files.size() - handed_;
    if (pending == 0 || (!all && pending < kHandOverFiles && pending_bytes_ < kHandOverBytes)) return;
    pending_bytes_ = 0;
    for (std::size_t i = handed_; i < files.size(); ++i) results_.emplace_back();  // read only after join
    {
      std::lock_guard g(lock_);
      for (; handed_ < files.size(); ++handed_) queue_.push_back(Task{&files[handed_], &results_[handed_]});
      if (idle_ == 0) return;  // the busy workers come back for more by themselves
    }
    ready_.notify_all();
  }

  // Whether the workers read folder entries' metadata ahead of the walk: only with CPUs to spare
  // for it. With two or fewer, every CPU is busy walking or hashing, and handing the metadata over
  // costs more thread switches than it saves.
  bool reads_ahead() const { return pool_.size() > 2; }

  // Offers the metadata of folder entries to the workers, ahead of the hashing.
  void post_stats(StatChunk* chunks, std::size_t n) {
    if (pool_.empty()) return;
    {
      std::lock_guard g(lock_);
      for (std::size_t i = 0; i < n; ++i) stats_.push_back(&chunks[i]);
      if (idle_ == 0) return;
    }
    ready_.notify_all();
  }
  // Counts the runs the workers have read; shared by every run posted.
  std::atomic<std::uint32_t>& stats_reads() { return stats_reads_; }
  // Takes back what post_stats offered and no worker has taken yet: the chunks are going away.
  void withdraw_stats(const StatChunk* chunks, std::size_t n) {
    if (pool_.empty()) return;
    std::lock_guard g(lock_);
    std::erase_if(stats_, [&](const StatChunk* c) { return c >= chunks && c < chunks + n; });
  }

  // The walk is over with `total` candidates: reports what was hashed so far and lets the
  // workers end once the queue is empty.
  void walk_finished(std::uint64_t total) {
    {
      std::lock_guard g(lock_);
      walk_done_ = true;
    }
    ready_.notify_all();
    {
      std::lock_guard g(report_lock_);
      total_ = total;
      if (!pool_.empty()) {
        for (std::uint64_t size : unreported_) {
          if (stop_.load()) break;
          report(size);
        }
        unreported_.clear();
      }
    }
#ifdef LV_TEST_HOOKS
    if (scan_hooks::after_total_known) scan_hooks::after_total_known();
#endif
    if (pool_.empty()) work();
  }

  // Waits for the workers; then the results, by candidate index, can be taken from the front.
  BlockList<Hashed>& results() {
    join();
    relay_.raise();
    return results_;
  }

 private:
  struct Task {
    const FileCandidate* candidate = nullptr;
    Hashed* result = nullptr;
  };

  void join() {
    {
      std::lock_guard g(lock_);
      walk_done_ = true;
    }
    ready_.notify_all();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  void work() {
    std::unique_ptr<char[]> buffer;
    Sha256 sha;
    FolderChain folders;
    std::vector<Task> tasks;
    while (!ending()) {
      StatChunk* stats = nullptr;
      {
        std::unique_lock g(lock_);
        ++idle_;
        ready_.wait(g, [&] { return walk_done_ || !queue_.empty() || !stats_.empty(); });
        --idle_;
        // Metadata first: the walk waits for it. A chunk is claimed under the lock, so the walk
        // never takes back one that a worker is about to read.
        for (; stats == nullptr && !stats_.empty(); stats_.pop_front())
          if (stats_.front()->claim()) stats = stats_.front();
        if (stats == nullptr) {
          if (queue_.empty()) {
            if (walk_done_) return;
            continue;
          }
          // A share of what waits, so the threads stay busy to the end.
          const std::size_t take = std::clamp<std::size_t>(queue_.size() / threads_, 1, kTakeFiles);
          tasks.assign(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
          queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(take));
        }
      }
      if (stats != nullptr) {
        stats->read();
        stats->mark_read_and_wake();
        continue;
      }
      for (const Task& task : tasks) {
        if (ending()) break;
        hash_file(open_candidate(*task.candidate, folders), sha, buffer, *task.result);
        hashed(task.candidate->size);
      }
      tasks.clear();
    }
  }

  bool ending() const { return stop_.load() || relay_.failed(); }

  // A file the walk found is opened below the root's descriptor; a ZIP member, extracted below the
  // work folder, by its path. `folders`: the calling thread's own.
  int open_candidate(const FileCandidate& c, FolderChain& folders) const {
    if (root_fd_ < 0 || c.other_origin) return ::open(c.disk_path.c_str(), kFileFlags);
    // A file whose full path does not fit in PATH_MAX bytes with its NUL is left out, as the
    // system refuses such a path (ENAMETOOLONG), however short its path below the root.
    if (c.disk_path.size() >= PATH_MAX) return -1;
    const char* rel = c.disk_path.c_str() + root_chars_;
    return open_beneath(root_fd_, rel, kFileFlags, openat2_, folders);
  }

  void hashed(std::uint64_t size) {
    if (!progress_) return;
#ifdef LV_TEST_HOOKS
    if (scan_hooks::before_checking_report) scan_hooks::before_checking_report();
#endif
    std::lock_guard g(report_lock_);
    if (!total_) {
      unreported_.push_back(size);
      return;
    }
    if (!stop_.load()) report(size);
  }

  void report(std::uint64_t size) {  // under report_lock_
    ++reported_files_;
    reported_bytes_ += size;
    progress_(ScanProgress{reported_files_, reported_bytes_, *total_, ScanPhase::checking});
  }

  const std::atomic<bool>& stop_;
  const ScanProgressFn& progress_;
  int root_fd_ = -1;  // -1: every file is opened by its path (the members of a ZIP chosen)
  std::size_t root_chars_ = 0;
  bool openat2_ = false;

  // The walking thread's own.
  std::size_t seen_ = 0;  // candidates whose size is in pending_bytes_ or handed over
  std::uint64_t pending_bytes_ = 0;
  std::size_t handed_ = 0;
  BlockList<Hashed> results_;  // one per candidate handed over; each written by one worker

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::deque<StatChunk*> stats_;
  std::atomic<std::uint32_t> stats_reads_{0};
  bool walk_done_ = false;
  std::size_t idle_ = 0;  // workers waiting for tasks
  std::size_t threads_ = 1;

  std::mutex report_lock_;
  std::optional<std::uint64_t> total_;
  std::vector<std::uint64_t> unreported_;  // sizes of files hashed before the total was known
  std::uint64_t reported_files_ = 0;
  std::uint64_t reported_bytes_ = 0;

  FatalRelay relay_;
  std::vector<std::thread> pool_;
};

// --- folder walk ---

// How the walk opens a folder below the root: a link is not followed.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Lists the folder open at `fd` in the order the system gives, with the type of every entry
// (links not followed) and the size of regular files; false when it cannot be listed whole.
// Unless `read_stats`, the metadata is left to be read later through `fd`.
bool list_dir(int fd, std::vector<DirEntry>& out, std::error_code& ec, bool read_stats) {
  // The listing reads through a descriptor of its own, closed with it.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own >= 0 ? ::fdopendir(own) : nullptr;
  if (d == nullptr) {
    ec.assign(errno, std::system_category());
    if (own >= 0) ::close(own);
    return false;
  }
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) {
        ec.assign(errno, std::system_category());
        ok = false;
      }
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.push_back(DirEntry{std::string(name), e->d_type, 0});
  }
  if (read_stats)
    for (DirEntry& e : out) stat_entry(fd, e);
  ::closedir(d);
  return ok;
}

// `dir` joined with `name` as std::filesystem::path's operator/ joins them, in one allocation.
std::string join_path(std::string_view dir, std::string_view name) {
  std::string out;
  const bool slash = !dir.empty() && dir.back() != '/';
  out.reserve(dir.size() + slash + name.size());
  out.append(dir);
  if (slash) out += '/';
  out.append(name);
  return out;
}

bool is_ascii(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The metadata of one listed folder's entries, read ahead by the hashing threads through the
// folder's descriptor, which must stay open until all of it is read (or it goes).
class DirStats {
 public:
  DirStats() = default;
  DirStats(HashJob& job, int dir_fd, std::vector<DirEntry>& entries)
      : job_(&job), count_((entries.size() + StatChunk::kEntries - 1) / StatChunk::kEntries) {
    chunks_ = std::make_unique<StatChunk[]>(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      StatChunk& c = chunks_[i];
      c.reads = &job.stats_reads();
      c.dir_fd = dir_fd;
      c.first = entries.data() + i * StatChunk::kEntries;
      c.count = std::min(StatChunk::kEntries, entries.size() - i * StatChunk::kEntries);
    }
    job.post_stats(chunks_.get(), count_);
#ifdef LV_TEST_HOOKS
    if (scan_hooks::after_metadata_offered) scan_hooks::after_metadata_offered();
#endif
  }
  DirStats(DirStats&& o) noexcept : job_(o.job_), count_(o.count_), chunks_(std::move(o.chunks_)) {}
  DirStats& operator=(DirStats&&) = delete;
  ~DirStats() {
    if (!chunks_) return;
    job_->withdraw_stats(chunks_.get(), count_);
    for (std::size_t i = 0; i < count_; ++i) chunks_[i].settle();
  }

  // Returns once the metadata of entry `i` is read.
  void ready(std::size_t i) {
    if (chunks_) chunks_[i / StatChunk::kEntries].finish();
  }
  // Returns once the metadata of every entry is read: the folder's descriptor is needed no more.
  void ready_all() {
    if (chunks_)
      for (std::size_t i = 0; i < count_; ++i) chunks_[i].finish();
  }

 private:
  HashJob* job_ = nullptr;
  std::size_t count_ = 0;
  std::unique_ptr<StatChunk[]> chunks_;  // null: all read when the folder was listed
};

struct Walker {
  ScanState& state;
  const fs::path& work_dir;
  const std::atomic<bool>& stop;
  const ScanProgressFn& progress;
  HashJob& hashing;
  std::uint64_t found_bytes = 0;
  std::size_t counted = 0;  // candidates whose size is in found_bytes
  int root_fd = -1;         // the root's, which the scan keeps open (the walk does not own it)

  // Reports what was found, then hands the new candidates over to be hashed.
  void report() {
    if (progress) {
      for (; counted < state.files.size(); ++counted) found_bytes += state.files[counted].size;
      progress(ScanProgress{state.files.size(), found_bytes, 0, ScanPhase::finding});
    }
    hashing.hand_over(state.files, false);
  }

  struct Frame;

  // `e`: the entry found in the deepest folder of the walk, `name` its name as text.
  void regular_file(std::string path, const DirEntry& e, std::string_view name, std::string rel,
                    std::vector<Frame>& stack) {
    if (is_system_path(rel)) {
      count_skip(state.skipped, skip::system);
      return;
    }
    if (is_zip_name(name)) {
      zip_file(path, e, rel, stack);
    } else {
      classify_file(state, std::move(rel), {}, e.size, FromFile{std::move(path)});
    }
    report();
  }

  // A ZIP file is read from the folder the walk holds open, following no link. One that cannot
  // be opened so (swapped for a link or something else since the folder was listed), or whose
  // full path the import could not open it by, counts as a ZIP file that could not be opened.
  void zip_file(const std::string& path, const DirEntry& e, const std::string& rel,
                std::vector<Frame>& stack) {
    const int dir = deepest_fd(stack);
    if (dir < 0) {  // the folder was replaced since the walk listed it
      count_skip(state.skipped, skip::unreadable);
      return;
    }
    UniqueFd fd(path.size() < PATH_MAX ? ::openat(dir, e.name.c_str(), kFileFlags) : -1);
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      count_skip(state.skipped, skip::damaged_zip);
      return;
    }
    add_zip_source(state, fd.get(), path, work_dir, rel + "/", stop);
  }

  // Which folder a descriptor is open on.
  struct FolderId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FolderId&) const = default;
  };
  static std::optional<FolderId> folder_id(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FolderId{st.st_dev, st.st_ino};
  }

  struct Frame {
    std::string dir;
    std::string rel;  // "" for the root, else ending in "/"
    std::vector<DirEntry> entries;
    UniqueFd fd;     // closed while the walk is far below; none for the root (see `root_fd`)
    DirStats stats;  // reads through `fd`, so it goes first
    std::size_t next = 0;
    // The folder `fd` was first opened on, taken when the walk first closes it (until then the
    // descriptor holds on to that folder): the one it must find when it opens it again.
    std::optional<FolderId> id = std::nullopt;
  };

  // The folders below the root that the walk keeps open: the deepest ones. A folder further up is
  // closed once its metadata is read, and opened again if the walk comes back to it for another
  // folder, so the descriptors the walk holds do not grow with the depth of the tree.
  static constexpr std::size_t kOpenLevels = 8;

  static void close_far_levels(std::vector<Frame>& stack) {
    if (stack.size() < kOpenLevels + 2) return;
    Frame& far = stack[stack.size() - 1 - kOpenLevels];
    if (!far.fd) return;
    far.stats.ready_all();
    if (!far.id) far.id = folder_id(far.fd.get());
    far.fd.close();
  }

  // The descriptor of the folder at `level` of the walk, -1 while it is closed.
  int fd_of(const std::vector<Frame>& stack, std::size_t level) const {
    return level == 0 ? root_fd : stack[level].fd.get();
  }

  // The descriptor of the deepest folder of the walk. One that was closed is opened again by name
  // from the deepest folder still open, one level at a time, links not followed, and must be the
  // folder the walk first opened there (same device and inode): then the walk is where it was,
  // whatever was moved above it on the way. -1 when one cannot be opened or the deepest is another
  // folder (one on the way was moved, removed or replaced since it was listed): the folders below
  // it that the walk has not reached then count as unreadable.
  int deepest_fd(std::vector<Frame>& stack) const {
    const std::size_t last = stack.size() - 1;
    if (const int fd = fd_of(stack, last); fd >= 0) return fd;
    std::size_t open = last;
    while (fd_of(stack, open) < 0) --open;  // the root's is open
    UniqueFd at;
    for (std::size_t i = open + 1; i <= last; ++i) {
      // A folder's name is its parent's current entry: the parent goes on only once it is done.
      const Frame& parent = stack[i - 1];
      const int from = i == open + 1 ? fd_of(stack, open) : at.get();
      at = UniqueFd(::openat(from, parent.entries[parent.next - 1].name.c_str(), kDirFlags));
      if (!at) return -1;
    }
    if (!stack[last].id || folder_id(at.get()) != stack[last].id) return -1;
    stack[last].fd = std::move(at);
    return stack[last].fd.get();
  }

  // Depth first, each folder in listing order, symbolic links not followed. `root_dir_fd`: the
  // root, listed as `top`; it stays open at least as long as the walk.
  bool walk(const std::string& root, int root_dir_fd, std::vector<DirEntry> top) {
    root_fd = root_dir_fd;
    std::vector<Frame> stack;
    stack.push_back(Frame{root, "", std::move(top), UniqueFd(), DirStats()});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.entries.size()) {
        stack.pop_back();
        continue;
      }
      if (stop.load()) return false;
      f.stats.ready(f.next);
      const DirEntry& e = f.entries[f.next++];
      if (e.type == kTypeUnreadable) {
        count_skip(state.skipped, skip::unreadable);
        continue;
      }
      if (e.type != DT_REG && e.type != DT_DIR) continue;  // links, devices, sockets
      std::string path = join_path(f.dir, e.name);
      std::string lossy;
      const bool valid = is_ascii(e.name) || utf8::is_valid(e.name);
      if (!valid) lossy = utf8::lossy(e.name);
      const std::string_view name = valid ? std::string_view(e.name) : std::string_view(lossy);
      std::string rel;
      rel.reserve(f.rel.size() + name.size() + (e.type == DT_DIR));
      rel.append(f.rel).append(name);
      if (e.type == DT_REG) {
        regular_file(std::move(path), e, name, std::move(rel), stack);
      } else {
        std::vector<DirEntry> entries;
        std::error_code ec;
        const int parent = deepest_fd(stack);
        UniqueFd fd(parent >= 0 ? ::openat(parent, e.name.c_str(), kDirFlags) : -1);
        const bool ahead = hashing.reads_ahead();
        if (!fd || !list_dir(fd.get(), entries, ec, !ahead)) count_skip(state.skipped, skip::unreadable);
        DirStats stats = fd && ahead ? DirStats(hashing, fd.get(), entries) : DirStats();
        rel += '/';
        stack.push_back(Frame{std::move(path), std::move(rel), std::move(entries), std::move(fd),
                              std::move(stats)});  // invalidates f and e
        close_far_levels(stack);
      }
    }
    return true;
  }
};

}  // namespace

bool LowerCaseSet::insert(std::string_view text) {
  const bool ascii = is_ascii(text);
  if (!ascii) return insert_form(utf8::to_lower(text));
  scratch_.assign(text);
  for (char& c : scratch_) c = ascii::to_lower(c);
  return insert_form(scratch_);
}

bool LowerCaseSet::insert_form(std::string_view form) {
  if ((count_ + 1) * 2 > slots_.size()) grow();
  const auto hash = static_cast<std::uint32_t>(std::hash<std::string_view>{}(form));
  const std::size_t mask = slots_.size() - 1;
  std::size_t at = hash & mask;
  for (; slots_[at].text != nullptr; at = (at + 1) & mask) {
    const Slot& s = slots_[at];
    if (s.hash == hash && s.size == form.size() && std::memcmp(s.text, form.data(), form.size()) == 0)
      return false;
  }
  if (form.size() > block_left_) {
    constexpr std::size_t kBlock = 64 * 1024;
    const std::size_t size = std::max(kBlock, form.size());
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    next_ = blocks_.back().get();
    block_left_ = size;
  }
  std::memcpy(next_, form.data(), form.size());
  slots_[at] = Slot{next_, static_cast<std::uint32_t>(form.size()), hash};
  next_ += form.size();
  block_left_ -= form.size();
  ++count_;
  return true;
}

void LowerCaseSet::grow() {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(std::max<std::size_t>(64, old.size() * 2), Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.text == nullptr) continue;
    std::size_t at = s.hash & mask;
    while (slots_[at].text != nullptr) at = (at + 1) & mask;
    slots_[at] = s;
  }
}

void count_skip(SkipMap& skipped, std::string_view key) { ++skipped[std::string(key)]; }

std::string_view ScanError::text() const {
  return kind == Kind::stopped ? "the scan was stopped" : "that folder couldn't be opened";
}

std::string root_name_of(const fs::path& root) {
  auto last = last_normal_component(root);
  if (!last) return "My designs";
  if (is_zip_file(root)) {
    const auto dot = last->rfind('.');
    if (dot != std::string::npos) last->resize(dot);
  }
  std::string name = utf8::lossy(*last);
  return name.empty() ? "My designs" : name;
}

void classify_file(ScanState& state, std::string rel_path, std::string disk_path, std::uint64_t size,
                   FileOrigin origin) {
  const auto slash = rel_path.rfind('/');
  const std::string ext = extension_lower(slash == std::string::npos ? rel_path : rel_path.substr(slash + 1));
  if (!format_group_of(ext)) {
    if (is_executable_extension(ext)) {
      count_skip(state.skipped, skip::executable);
    } else if (ext.empty()) {
      count_skip(state.skipped, skip::unknown);
    } else {
      count_skip(state.skipped, ext);
    }
    return;
  }
  if (size > kMaxFileBytes) {
    count_skip(state.skipped, skip::too_large);
    return;
  }
  if (has_long_or_control_piece(rel_path)) {
    count_skip(state.skipped, skip::long_name);
    return;
  }
  if (!state.seen.insert(rel_path)) {
    count_skip(state.skipped, skip::same_name);
    return;
  }
  std::unique_ptr<FileOrigin> other;
  if (auto* file = std::get_if<FromFile>(&origin); file != nullptr && disk_path.empty()) {
    disk_path = std::move(file->path);
  } else if (file == nullptr || file->path != disk_path) {
    other = std::make_unique<FileOrigin>(std::move(origin));
  }
  state.files.push_back(FileCandidate{std::move(rel_path), std::move(disk_path), size, std::move(other)});
}

std::vector<std::string> skipped_texts(const SkipMap& skipped) {
  static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
      {skip::same_name, " listed twice"},
      {skip::long_name, " with very long names"},
      {skip::deep_zip, " ZIP files inside too many other ZIP files"},
      {skip::protected_zip, " ZIP files with a password"},
      {skip::damaged_zip, " ZIP files it couldn't open"},
      {skip::too_large, " too big to add"},
      {skip::executable, " programs"},
      {skip::unreadable, " it couldn't read"},
      {skip::unknown, " with no file type"},
  };
  std::vector<std::string> out;
  for (const auto& [key, count] : skipped) {
    if (key == skip::system) continue;
    std::string text = std::to_string(count);
    const auto* known =
        std::find_if(std::begin(kTexts), std::end(kTexts), [&](auto& t) { return t.first == key; });
    if (known != std::end(kTexts)) {
      text += known->second;
    } else {
      text += " .";
      text += key;
    }
    out.push_back(std::move(text));
  }
  return out;
}

unsigned scan_threads_for_this_process() {
  unsigned n = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
  if (n == 0) n = std::thread::hardware_concurrency();
  return n == 0 ? 4u : std::clamp(n, 2u, 8u);
}

std::expected<ScanResult, ScanError> scan_source(const fs::path& root, const fs::path& work_dir,
                                                 unsigned threads, const std::atomic<bool>& stop,
                                                 const ScanProgressFn& progress) {
  // The system reads a path only up to a NUL: such a root would name another place, and every
  // path built below it would lead back there. The names joined to it come from the system's own
  // listings, which hold no NUL.
  if (root.native().find('\0') != std::string::npos)
    return std::unexpected(ScanError{ScanError::Kind::unopenable, {EINVAL, std::system_category()}});
  ScanState state;
  // A folder root's descriptor: the walk lists below it and the hashing threads may open the files
  // through it, so it goes only after they are joined.
  UniqueFd root_fd;
  HashJob hashing(stop, progress);
  Walker walker{state, work_dir, stop, progress, hashing};

  // Finding, with hashing under way from the first file found.
  if (is_zip_file(root)) {
    const UniqueFd fd(::open(root.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(ScanError{ScanError::Kind::unopenable, {errno, std::system_category()}});
    hashing.start(std::max(threads, 1u));
    add_zip_source(state, fd.get(), root.native(), work_dir, "", stop);
    if (stop.load()) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});
    walker.report();
  } else {
    // A root that is a link to a folder is followed.
    root_fd = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<DirEntry> top;
    std::error_code ec;
    if (!root_fd) ec.assign(errno, std::system_category());
    if (!root_fd || !list_dir(root_fd.get(), top, ec, true))
      return std::unexpected(ScanError{ScanError::Kind::unopenable, ec});
    if (stop.load()) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});
    // The walk joins the root's path and a slash (unless it ends in one) before every name.
    const std::string& dir = root.native();
    hashing.open_files_beneath(root_fd.get(), dir.size() + (dir.back() != '/'), opens_beneath(root_fd.get()));
    hashing.start(std::max(threads, 1u));
    if (!walker.walk(dir, root_fd.get(), std::move(top)))
      return std::unexpected(ScanError{ScanError::Kind::stopped, {}});
  }
  // The names are needed no more: their memory goes before the results take theirs.
  state.seen = LowerCaseSet();

  // Checking: what the walk left to hash.
  const std::size_t total = state.files.size();
  hashing.hand_over(state.files, true);
  hashing.walk_finished(total);
  BlockList<Hashed>& hashed = hashing.results();
  if (stop.load()) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});

  ScanResult result;
  result.root_name = root_name_of(root);
  std::uint64_t candidate_bytes = 0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < hashed.size(); ++i) kept += !hashed[i].sha256.empty();
  result.files.reserve(kept);
  // Each candidate and its hash are dropped as soon as they are taken.
  for (; !state.files.empty(); state.files.pop_front(), hashed.pop_front()) {
    FileCandidate& c = state.files.front();
    Hashed& h = hashed.front();
    candidate_bytes += c.size;
    if (h.sha256.empty()) {
      // Gone or unreadable since it was found: counted, never dropped silently.
      count_skip(state.skipped, skip::unreadable);
      continue;
    }
    // The size stored is what was hashed, so size and digest describe the same bytes.
    result.total_bytes += h.size;
    FileOrigin origin =
        c.other_origin ? std::move(*c.other_origin) : FileOrigin(FromFile{std::move(c.disk_path)});
    result.files.push_back(
        ScannedFile{std::move(c.rel_path), std::move(h.sha256), std::move(origin), h.size});
  }
  result.skipped = std::move(state.skipped);
  if (progress) progress(ScanProgress{total, candidate_bytes, total, ScanPhase::finished});
  return result;
}

}  // namespace lv
