#include "base/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/config.hpp"
#include "util/text.hpp"

namespace lv::log {

namespace fs = std::filesystem;
using namespace std::chrono;

#ifdef LV_TEST_HOOKS
std::function<void(std::string_view)> log_hooks::before_line_write;
#endif

std::string format_timestamp(std::optional<Micros> t) {
  if (!t) return "<unknown time>";
  const auto day = floor<days>(*t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{*t - day};
  const int y = static_cast<int>(ymd.year());
  char year[16];
  if (y > 9999)
    std::snprintf(year, sizeof year, "+%d", y);
  else if (y < 0)
    std::snprintf(year, sizeof year, "-%05d", -y);
  else
    std::snprintf(year, sizeof year, "%04d", y);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s-%02u-%02uT%02d:%02d:%02lld.%06lldZ", year,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

namespace {

void append_hex_escape(std::string& out, char32_t cp, bool braces) {
  char buf[16];
  if (braces)
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
  else
    std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
  out += buf;
}

// Plain text: terminal control characters escaped; line breaks escaped unless kept.
void append_display(std::string& out, std::string_view raw, bool keep_line_breaks) {
  const std::string text = utf8::lossy(raw);
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    const char32_t cp = d->code_point;
    i += d->length;
    if (cp == 0x07 || cp == 0x08 || cp == 0x0c || cp == 0x1b || cp == 0x7f)
      append_hex_escape(out, cp, false);
    else if (cp >= 0x80 && cp <= 0x9f)
      append_hex_escape(out, cp, true);
    else if (cp == '\n' && !keep_line_breaks)
      out += "\\n";
    else if (cp == '\r' && !keep_line_breaks)
      out += "\\r";
    else
      utf8::append(out, cp);
  }
}

// Quoted text with quotes, backslashes and every control character escaped.
void append_debug(std::string& out, std::string_view raw) {
  const std::string text = utf8::lossy(raw);
  out += '"';
  for (std::size_t i = 0; i < text.size();) {
    const auto d = utf8::decode(text, i);
    const char32_t cp = d->code_point;
    i += d->length;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))
          append_hex_escape(out, cp, true);
        else
          utf8::append(out, cp);
    }
  }
  out += '"';
}

constexpr std::string_view level_text(Level l) {
  switch (l) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "ERROR";
}

}  // namespace

std::string format_line(std::optional<Micros> t, Level level, std::string_view message,
                        std::span<const Field> fields) {
  std::string out = format_timestamp(t);
  out += ' ';
  out += level_text(level);
  out += ' ';
  append_display(out, message, false);
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    if (f.form == Form::debug)
      append_debug(out, f.value);
    else
      append_display(out, f.value, f.name == "details");
  }
  out += '\n';
  return out;
}

std::string file_name_for(sys_days day) {
  const year_month_day ymd{day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "loomvault.%04d-%02u-%02u.log", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}

fs::path log_dir(const Getenv& getenv) {
  if (auto home = getenv("HOME")) return fs::path(*home) / "Library/Logs/Loomvault";
  fs::path base;
  if (auto local = getenv("LOCALAPPDATA")) {
    base = *local;
  } else {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
  }
  return base / config::identifier() / "logs";
}

fs::path log_dir() {
  return log_dir([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

std::optional<FileTime> file_creation_time(const fs::path& p) {
  struct statx st {};
  if (statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &st) != 0)
    return std::nullopt;
  const auto& ts = (st.stx_mask & STATX_BTIME) ? st.stx_btime : st.stx_mtime;
  return FileTime{duration_cast<system_clock::duration>(seconds{ts.tv_sec} + nanoseconds{ts.tv_nsec})};
}

std::vector<PruneFailure> prune_log_dir(const fs::path& dir, std::size_t keep,
                                        const CreationTime& creation_time) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};  // opening the day's file there tells whether logging can go on
  std::vector<std::pair<FileTime, fs::path>> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto& entry = *it;
    std::error_code sec;
    if (!fs::is_regular_file(entry.symlink_status(sec))) continue;
    const std::string name = entry.path().filename().string();
    if (!utf8::is_valid(name) || !name.starts_with("loomvault") || !name.ends_with("log")) continue;
    if (auto t = creation_time(entry.path())) files.emplace_back(*t, entry.path());
  }
  std::vector<PruneFailure> failures;
  if (keep == 0 || files.size() < keep) return failures;
  std::sort(files.begin(), files.end());
  const std::size_t remove = files.size() - (keep - 1);
  for (std::size_t i = 0; i < remove; ++i) {
    // A file already gone is no failure: fs::remove then answers false without an error.
    if (fs::remove(files[i].second, ec); ec) failures.push_back({files[i].second, ec});
  }
  return failures;
}

class Writer {
 public:
  explicit Writer(WriterOptions options) : opt_(std::move(options)) {}
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Prunes the folder and opens the file of the current UTC day; on failure, `error` tells why.
  bool open_current(std::error_code* error = nullptr) {
    const auto now = opt_.clock();
    const auto failures = prune_log_dir(opt_.dir, kMaxFiles, opt_.creation_time);
    const auto file = opt_.dir / file_name_for(floor<days>(now));
    // Read too, for its last byte; a file that may only be written to is still the day's file.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EACCES) fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (error) *error = std::error_code(errno, std::generic_category());
      return false;
    }
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    check_end_ = true;  // a run that was killed, or a full disk, may have left it inside a line
    next_day_ = floor<days>(now) + days{1};
    for (const auto& failure : failures) {
      const Field fields[] = {field("file", failure.file.string()), field("error", failure.error.message())};
      write_line(format_line(floor<microseconds>(now), Level::warn, "cannot delete an old log", fields));
    }
    return true;
  }

  void start() {
    thread_ = std::thread([this] { run(); });
  }

  bool try_push(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || queue_.size() >= opt_.queue_capacity) return false;
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
    return true;
  }

  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  system_clock::time_point now() const { return opt_.clock(); }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::string line = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      try {
        write(line);
      } catch (...) {
        // Only this line is lost (no memory, a clock that failed); the writer goes on.
        std::fputs("loomvault: a log line could not be written\n", stderr);
      }
      lock.lock();
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

 public:
  // Waits until every queued line is in the file, or the time is up.
  void flush(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    idle_.wait_for(lock, timeout, [&] { return queue_.empty() && !writing_; });
  }

 private:
  // The new day's file that cannot be opened (the folder gone, no inode left) is told once, and
  // again only after a day's file has been opened since; opening it, and pruning the folder before,
  // is tried again at most once a minute (or at once if the clock was set back past the last try),
  // the lines going on into the previous day's file.
  void write(const std::string& line) {
    const auto now = opt_.clock();
    if (now >= next_day_ && (now >= last_open_try_ + minutes{1} || now < last_open_try_)) {
      if (open_current()) {
        open_failing_ = false;
        last_open_try_ = system_clock::time_point::min();
      } else {
        last_open_try_ = now;
        if (!open_failing_)
          std::fprintf(stderr, "log: cannot open the new day's file; writing on in the previous one\n");
        open_failing_ = true;
      }
    }
    write_line(line);
  }

  // Whether the day's file ends inside a line: its last byte is no line feed. One that cannot be
  // read is taken to, unless it is empty: an empty line is better than one glued onto a cut one.
  bool file_ends_inside_a_line() const {
    const off_t size = ::lseek(fd_, 0, SEEK_END);
    if (size == 0) return false;
    char last = 0;
    return size < 0 || ::pread(fd_, &last, 1, size - 1) != 1 || last != '\n';
  }

  // Each line is one write(2) to a file opened for appending, so it lands whole at the end of the
  // file, after whatever another writer (a second instance of the program) appended before it.
  // Nothing written is ever taken back, for another writer's lines may follow it. Where the file
  // ends inside a line (a run killed or a disk filled in the middle of a line, ours or another
  // writer's), the next line starts with a line feed, so that the cut line stands on its own. That
  // is read off the file's last byte when it is opened and at the first line after a write that
  // failed or went short, and never otherwise: a whole line written leaves the file ending with
  // its line feed.
  // A failure is told once on stderr when writes start failing (a full disk fails every line),
  // and again only after a whole line has been written since.
  void write_line(std::string_view line) {
    std::string after_cut;
    if (check_end_ && file_ends_inside_a_line()) {
      after_cut.reserve(line.size() + 1);
      after_cut += '\n';
      after_cut += line;
      line = after_cut;
    }
#ifdef LV_TEST_HOOKS
    if (log_hooks::before_line_write) log_hooks::before_line_write(line);
#endif
    ssize_t n = 0;
    do {
      n = ::write(fd_, line.data(), line.size());
    } while (n < 0 && errno == EINTR);
    const bool written = n == static_cast<ssize_t>(line.size());
    check_end_ = !written;
    if (!written && !failing_) std::fprintf(stderr, "log: write failed\n");
    failing_ = !written;
  }

  WriterOptions opt_;
  int fd_ = -1;                // the day's file
  bool failing_ = false;       // the last line could not be written whole
  bool check_end_ = false;     // whether the file ends inside a line is to be read before the next
  bool open_failing_ = false;  // the new day's file could not be opened at the last try
  system_clock::time_point next_day_{};
  system_clock::time_point last_open_try_ = system_clock::time_point::min();  // min: none failed
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  bool writing_ = false;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

namespace {
// The process-wide destination of `emit`. A thread that took it just before the guard went keeps
// the writer alive; its line is then lost, never written to freed memory.
std::atomic<std::shared_ptr<Writer>> g_writer;

// Formats on the calling thread and queues the line; dropped when the queue is full.
void write_to_file(Level level, std::string_view message, std::span<const Field> fields) {
  const auto w = g_writer.load();
  if (!w) return;
  w->try_push(format_line(floor<microseconds>(w->now()), level, message, fields));
}
}  // namespace

LogWriterGuard::LogWriterGuard(std::shared_ptr<Writer> writer) : writer_(std::move(writer)) {}
LogWriterGuard::LogWriterGuard(LogWriterGuard&& other) noexcept : writer_(std::move(other.writer_)) {}
LogWriterGuard::~LogWriterGuard() {
  if (!writer_) return;
  // Lines emitted after this point are discarded; the ones queued are written first.
  auto expected = writer_;
  g_writer.compare_exchange_strong(expected, nullptr);
  writer_->stop();
}

namespace {
// Said once where the program was started: nothing else would tell that this run keeps no log.
void say_no_log(const fs::path& dir, const std::error_code& ec) {
  std::fprintf(stderr, "loomvault: cannot write logs to %s: %s; running without a log\n", dir.c_str(),
               ec.message().c_str());
}
}  // namespace

std::optional<LogWriterGuard> start_logging(WriterOptions options) {
  std::error_code ec;
  fs::create_directories(options.dir, ec);
  if (ec) {
    say_no_log(options.dir, ec);
    return std::nullopt;
  }
  const fs::path dir = options.dir;
  auto writer = std::make_shared<Writer>(std::move(options));
  if (!writer->open_current(&ec)) {
    say_no_log(dir, ec);
    return std::nullopt;
  }
  writer->start();
  std::shared_ptr<Writer> none;
  if (g_writer.compare_exchange_strong(none, writer)) set_sink(write_to_file);
  return LogWriterGuard(std::move(writer));
}

std::optional<LogWriterGuard> init_logging() { return start_logging(WriterOptions{log_dir()}); }

void flush(std::chrono::milliseconds timeout) {
  if (const auto w = g_writer.load()) w->flush(timeout);
}

}  // namespace lv::log
