/*
 * Routes logged events into one process-wide list while a LogCapture exists. The constructor
 * empties the list before it installs the sink; the destructor removes the sink but leaves the
 * lines in place until the next capture starts.
 */
#include "log_capture.hpp"

#include <mutex>

namespace lv::test {
namespace {

std::mutex g_mutex;
std::vector<std::pair<std::string, std::string>> g_lines;  // message, whole line

void capture(log::Level, std::string_view message, std::span<const log::Field> fields) {
  // The line is built before the lock is taken, so the mutex is held just for the append.
  std::string line = log_line(message, fields);
  std::lock_guard lock(g_mutex);
  g_lines.emplace_back(std::string(message), std::move(line));
}

}  // namespace

std::string log_line(std::string_view message, std::span<const log::Field> fields) {
  std::string line(message);
  for (const log::Field& f : fields) line += " " + f.name + "=" + f.value;
  return line;
}

LogCapture::LogCapture() {
  {
    std::lock_guard lock(g_mutex);
    g_lines.clear();
  }
  log::set_sink(&capture);
}

LogCapture::~LogCapture() { log::set_sink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const auto& [m, l] : g_lines) out.push_back(l);
  return out;
}

std::vector<std::string> LogCapture::lines_of(std::string_view message) const {
  std::lock_guard lock(g_mutex);
  std::vector<std::string> out;
  for (const auto& [m, l] : g_lines)
    if (m == message) out.push_back(l);
  return out;
}

std::string LogCapture::text() const {
  std::string out;
  // lines() takes the lock itself and returns a copy; holding the non-recursive g_mutex here as
  // well would deadlock.
  for (const auto& l : lines()) out += l + "\n";
  return out;
}

}  // namespace lv::test
