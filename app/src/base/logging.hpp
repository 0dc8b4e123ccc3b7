#pragma once
// The daily log file: one line per event, written by a thread of its own behind a bounded,
// lossy queue, so that logging never makes the caller wait.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "util/log.hpp"

namespace lv::log {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Micros = std::chrono::sys_time<std::chrono::microseconds>;

// "2025-01-31T09:15:02.123456Z"; "<unknown time>" without a reading.
std::string format_timestamp(std::optional<Micros> t);
// One whole line, line feed included. Line feeds and carriage returns inside a field value are
// written as "\n" and "\r" so that no value can start a line of its own, except in the
// multi-line field `details`.
std::string format_line(std::optional<Micros> t, Level level, std::string_view message,
                        std::span<const Field> fields);

// "loomvault.YYYY-MM-DD.log" for a UTC day.
std::string file_name_for(std::chrono::sys_days day);

// The log folder: $HOME/Library/Logs/Loomvault; without HOME, $LOCALAPPDATA (or the system
// temporary folder) joined with the application identifier and "logs".
using Getenv = std::function<std::optional<std::string>(const char*)>;
std::filesystem::path log_dir(const Getenv& getenv);
std::filesystem::path log_dir();

using FileTime = std::chrono::system_clock::time_point;
using CreationTime = std::function<std::optional<FileTime>(const std::filesystem::path&)>;
// The file's birth time where the file system records it, else its modification time; nothing
// when the file cannot be examined.
std::optional<FileTime> file_creation_time(const std::filesystem::path& p);
// An old log file that pruning could not delete, and why.
struct PruneFailure {
  std::filesystem::path file;
  std::error_code error;
};
// Deletes the oldest log files (by creation time) so that at most keep - 1 remain, leaving room
// for the file about to be opened. Only regular files named "loomvault*log" count. Says nothing
// itself: a folder that cannot be listed is left as it is, and the files that could not be
// deleted are returned for the log to tell once it is open.
std::vector<PruneFailure> prune_log_dir(const std::filesystem::path& dir, std::size_t keep,
                                        const CreationTime& creation_time);

inline constexpr std::size_t kMaxFiles = 7;
inline constexpr std::size_t kQueueCapacity = 128'000;

class Writer;

// Owns the writer thread. Dropping it writes every queued line and stops the thread.
class LogWriterGuard {
 public:
  explicit LogWriterGuard(std::shared_ptr<Writer> writer);
  LogWriterGuard(LogWriterGuard&&) noexcept;
  LogWriterGuard& operator=(LogWriterGuard&&) = delete;
  ~LogWriterGuard();

 private:
  std::shared_ptr<Writer> writer_;
};

struct WriterOptions {
  std::filesystem::path dir;
  Clock clock = [] { return std::chrono::system_clock::now(); };
  std::size_t queue_capacity = kQueueCapacity;
  CreationTime creation_time = file_creation_time;
};

// Creates the folder, prunes it, opens the day's file, starts the writer thread and makes it the
// process-wide destination of `emit`. Nothing when the folder or the file cannot be had, which it
// then says once on standard error.
// Throws std::system_error when the thread cannot be started.
std::optional<LogWriterGuard> start_logging(WriterOptions options);
// start_logging in log_dir() with the system clock.
std::optional<LogWriterGuard> init_logging();

#ifdef LV_TEST_HOOKS
// Tests only. `before_line_write`: called on the writer thread with what is about to be written
// of a line, just before it is handed to the day's file.
namespace log_hooks {
extern std::function<void(std::string_view written)> before_line_write;
}  // namespace log_hooks
#endif

// Waits (at most `timeout`) until the lines queued so far are written: for the last words of a
// process that is about to end.
void flush(std::chrono::milliseconds timeout);

}  // namespace lv::log
