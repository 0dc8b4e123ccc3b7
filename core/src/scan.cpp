#include "scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "names.hpp"
#include "util/fatal.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "zip.hpp"

namespace lv {

namespace fs = std::filesystem;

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

// Extracts one archive into its folder below `work_dir` and classifies its members as
// prefix + display path.
void add_zip_source(ScanState& state, const fs::path& archive, const fs::path& work_dir,
                    std::string_view prefix, const std::atomic<bool>& stop) {
  const fs::path dir = zip_extract_dir(work_dir, archive);
  std::vector<ZipMember> members;
  scan_zip(archive, dir, "", "", 0, state.skipped, members, &stop);
  for (auto& m : members)
    classify_file(state, std::string(prefix) + m.display_rel, dir / m.disk_rel, m.size,
                  FromZip{archive, m.disk_rel});
}

// --- hashing ---

struct Hashed {
  std::string sha256;
  std::uint64_t size = 0;
};

std::optional<Hashed> hash_file(const fs::path& path, Sha256& h, std::vector<char>& buffer) {
  // Only a regular file is read: one replaced since the walk by a link, a pipe or a device
  // could block or never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  if (buffer.empty()) buffer.resize(kHashBlock);
  std::uint64_t size = 0;
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    h.update(buffer.data(), static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  std::string digest = h.hex_digest();  // also starts the context over for the next file
  if (!ok) return std::nullopt;
  return Hashed{std::move(digest), size};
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

  void start(unsigned threads) {
    threads_ = threads;
    results_.resize(threads);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        pool_.emplace_back([this, i] { relay_.run([&] { work(results_[i]); }); });
      } catch (const std::system_error&) {
        break;  // go on with the threads there are
      }
    }
  }

  // Hands over the candidates [handed_, files.size()); their disk paths move to the workers.
  // Unless `all`, small files wait until there are enough of them to be worth a wake-up.
  void hand_over(std::vector<FileCandidate>& files, bool all) {
    relay_.raise();
    if (handed_ == files.size()) return;
    if (!all) {
      std::uint64_t bytes = 0;
      for (std::size_t i = handed_; i < files.size(); ++i) bytes += files[i].size;
      if (files.size() - handed_ < kHandOverFiles && bytes < kHandOverBytes) return;
    }
    {
      std::lock_guard g(lock_);
      for (; handed_ < files.size(); ++handed_)
        queue_.push_back(Task{handed_, std::move(files[handed_].disk_path), files[handed_].size});
    }
    ready_.notify_all();
  }

  // The walk is over with `total` candidates: reports what was hashed so far and lets the
  // workers end once the queue is empty.
  void walk_finished(std::uint64_t total) {
    {
      std::lock_guard g(lock_);
      walk_done_ = true;
    }
    ready_.notify_all();
    if (pool_.empty()) {
      std::lock_guard g(report_lock_);
      total_ = total;
    } else {
      std::lock_guard g(report_lock_);
      total_ = total;
      for (std::uint64_t size : unreported_) {
        if (stop_.load()) break;
        report(size);
      }
      unreported_.clear();
    }
    if (pool_.empty()) work(results_[0]);
  }

  // Waits for the workers; the results by candidate index.
  std::vector<std::optional<Hashed>> slots(std::size_t candidates) {
    join();
    relay_.raise();
    std::vector<std::optional<Hashed>> out(candidates);
    for (auto& worker : results_)
      for (auto& [index, hashed] : worker) out[index] = std::move(hashed);
    return out;
  }

 private:
  struct Task {
    std::size_t index = 0;
    fs::path path;
    std::uint64_t size = 0;
  };
  using Results = std::vector<std::pair<std::size_t, std::optional<Hashed>>>;

  void join() {
    {
      std::lock_guard g(lock_);
      walk_done_ = true;
    }
    ready_.notify_all();
    for (auto& t : pool_) t.join();
    pool_.clear();
  }

  void work(Results& out) {
    std::vector<char> buffer;
    Sha256 sha;
    std::vector<Task> tasks;
    while (!ending()) {
      {
        std::unique_lock g(lock_);
        ready_.wait(g, [&] { return walk_done_ || !queue_.empty(); });
        if (queue_.empty()) return;
        // A share of what waits, so the threads stay busy to the end.
        const std::size_t take = std::clamp<std::size_t>(queue_.size() / (2 * threads_), 1, kTakeFiles);
        for (std::size_t i = 0; i < take; ++i) {
          tasks.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      for (Task& task : tasks) {
        if (ending()) break;
        out.emplace_back(task.index, hash_file(task.path, sha, buffer));
        hashed(task.size);
      }
      tasks.clear();
    }
  }

  bool ending() const { return stop_.load() || relay_.failed(); }

  void hashed(std::uint64_t size) {
    if (!progress_) return;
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

  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Task> queue_;
  std::size_t handed_ = 0;
  bool walk_done_ = false;
  std::size_t threads_ = 1;

  std::mutex report_lock_;
  std::optional<std::uint64_t> total_;
  std::vector<std::uint64_t> unreported_;  // sizes of files hashed before the total was known
  std::uint64_t reported_files_ = 0;
  std::uint64_t reported_bytes_ = 0;

  std::vector<Results> results_;  // one per worker
  FatalRelay relay_;
  std::vector<std::thread> pool_;
};

// --- folder walk ---

constexpr unsigned char kTypeUnreadable = 0xFF;

struct DirEntry {
  std::string name;
  unsigned char type;  // DT_REG, DT_DIR, another DT_ value, or kTypeUnreadable
  std::uint64_t size;  // regular files: from their metadata, 0 when it cannot be read
};

// Lists a folder in the order the system gives, with the type of every entry (links not
// followed) and the size of regular files; false when it cannot be listed whole.
bool list_dir(const fs::path& dir, std::vector<DirEntry>& out, std::error_code& ec) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    ec.assign(errno, std::system_category());
    return false;
  }
  const int fd = ::dirfd(d);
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
    unsigned char type = e->d_type;
    std::uint64_t size = 0;
    if (type == DT_REG || type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_LNK;
        size = static_cast<std::uint64_t>(st.st_size);
      } else if (type == DT_UNKNOWN) {
        type = kTypeUnreadable;
      }
    }
    out.push_back(DirEntry{std::string(name), type, size});
  }
  ::closedir(d);
  return ok;
}

struct Walker {
  ScanState& state;
  const fs::path& work_dir;
  const std::atomic<bool>& stop;
  const ScanProgressFn& progress;
  HashJob& hashing;
  std::uint64_t found_bytes = 0;
  std::size_t counted = 0;  // candidates whose size is in found_bytes

  // Reports what was found, then hands the new candidates over to be hashed.
  void report() {
    for (; counted < state.files.size(); ++counted) found_bytes += state.files[counted].size;
    if (progress) progress(ScanProgress{state.files.size(), found_bytes, 0, ScanPhase::finding});
    hashing.hand_over(state.files, false);
  }

  void regular_file(fs::path path, const std::string& name, std::string rel, std::uint64_t size) {
    if (is_system_path(rel)) {
      count_skip(state.skipped, skip::system);
      return;
    }
    if (is_zip_name(name)) {
      add_zip_source(state, path, work_dir, rel + "/", stop);
    } else {
      FromFile origin{path};
      classify_file(state, std::move(rel), std::move(path), size, std::move(origin));
    }
    report();
  }

  // Depth first, each folder in listing order, symbolic links not followed.
  bool walk(const fs::path& root, std::vector<DirEntry> top) {
    struct Frame {
      fs::path dir;
      std::string rel;  // "" for the root, else ending in "/"
      std::vector<DirEntry> entries;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    stack.push_back(Frame{root, "", std::move(top)});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.entries.size()) {
        stack.pop_back();
        continue;
      }
      if (stop.load()) return false;
      const DirEntry& e = f.entries[f.next++];
      if (e.type == kTypeUnreadable) {
        count_skip(state.skipped, skip::unreadable);
        continue;
      }
      if (e.type != DT_REG && e.type != DT_DIR) continue;  // links, devices, sockets
      fs::path path = f.dir / e.name;
      const std::string name = utf8::lossy(e.name);
      if (e.type == DT_REG) {
        regular_file(std::move(path), name, f.rel + name, e.size);
      } else {
        std::vector<DirEntry> entries;
        std::error_code ec;
        if (!list_dir(path, entries, ec)) count_skip(state.skipped, skip::unreadable);
        std::string rel = f.rel + name + "/";
        stack.push_back(Frame{std::move(path), std::move(rel), std::move(entries)});  // invalidates f
      }
    }
    return true;
  }
};

}  // namespace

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

void classify_file(ScanState& state, std::string rel_path, fs::path disk_path, std::uint64_t size,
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
  if (!state.seen.insert(utf8::to_lower(rel_path)).second) {
    count_skip(state.skipped, skip::same_name);
    return;
  }
  state.files.push_back(FileCandidate{std::move(rel_path), std::move(disk_path), std::move(origin), size});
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

std::expected<ScanResult, ScanError> scan_source(const fs::path& root, const fs::path& work_dir,
                                                 unsigned threads, const std::atomic<bool>& stop,
                                                 const ScanProgressFn& progress) {
  ScanState state;
  HashJob hashing(stop, progress);
  Walker walker{state, work_dir, stop, progress, hashing};

  // Finding, with hashing under way from the first file found.
  if (is_zip_file(root)) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return std::unexpected(ScanError{ScanError::Kind::unopenable, {errno, std::system_category()}});
    ::close(fd);
    hashing.start(std::max(threads, 1u));
    add_zip_source(state, root, work_dir, "", stop);
    if (stop.load()) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});
    walker.report();
  } else {
    std::vector<DirEntry> top;
    std::error_code ec;
    if (!list_dir(root, top, ec)) return std::unexpected(ScanError{ScanError::Kind::unopenable, ec});
    if (stop.load()) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});
    hashing.start(std::max(threads, 1u));
    if (!walker.walk(root, std::move(top))) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});
  }

  // Checking: what the walk left to hash.
  hashing.hand_over(state.files, true);
  hashing.walk_finished(state.files.size());
  auto slots = hashing.slots(state.files.size());
  if (stop.load()) return std::unexpected(ScanError{ScanError::Kind::stopped, {}});

  ScanResult result;
  result.root_name = root_name_of(root);
  std::uint64_t candidate_bytes = 0;
  for (std::size_t i = 0; i < state.files.size(); ++i) {
    FileCandidate& c = state.files[i];
    candidate_bytes += c.size;
    auto& hashed = slots[i];
    if (!hashed) {
      // Gone or unreadable since it was found: counted, never dropped silently.
      count_skip(state.skipped, skip::unreadable);
      continue;
    }
    // The size stored is what was hashed, so size and digest describe the same bytes.
    result.total_bytes += hashed->size;
    result.files.push_back(
        ScannedFile{std::move(c.rel_path), std::move(hashed->sha256), std::move(c.origin), hashed->size});
  }
  result.skipped = std::move(state.skipped);
  if (progress)
    progress(ScanProgress{state.files.size(), candidate_bytes, state.files.size(), ScanPhase::finished});
  return result;
}

}  // namespace lv
