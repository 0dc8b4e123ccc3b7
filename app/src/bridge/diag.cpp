#include "bridge/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <vector>

#include "base/config.hpp"
#include "base/logging.hpp"
#include "bridge/app_state.hpp"
#include "import/import_core.hpp"
#include "job_store.hpp"
#include "shell/webview_version.hpp"
#include "util/text.hpp"

namespace lv::diag {

namespace fs = std::filesystem;

std::optional<fs::path> log_file_filter(const fs::path& entry) {
  const std::string name = entry.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return std::nullopt;
  if (std::string_view(name).substr(dot + 1) != "log") return std::nullopt;
  return entry;
}

std::string jobs_text(JobStore* store) {
  if (store == nullptr) return {};
  auto hold = store->lock();
  auto jobs = list_jobs(hold.db());
  if (!jobs) return {};
  std::string out;
  for (const auto& job : *jobs) {
    if (!out.empty()) out += "; ";
    out += job.state + " {";
    if (auto counts = count_files_by_state(hold.db(), job.client_job_id)) {
      bool first = true;
      for (const auto& [state, n] : *counts) {
        if (!first) out += ", ";
        first = false;
        out += "\"" + state + "\": " + std::to_string(n);
      }
    }
    out += "}";
  }
  return out;
}

namespace {

// The text of a regular file, read without blocking (a FIFO or device is never opened for
// reading) and without following a link; at most its last kLogFileMaxBytes bytes, starting at a
// whole line. Nothing when it cannot be read.
std::optional<std::string> read_log_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t skip = size > kLogFileMaxBytes ? size - kLogFileMaxBytes : 0;
    std::string text;
    bool ok = ::lseek(fd, static_cast<off_t>(skip), SEEK_SET) >= 0;
    char buf[65536];
    while (ok && text.size() < kLogFileMaxBytes) {
      const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kLogFileMaxBytes - text.size()));
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (ok && skip > 0) {
      const auto nl = text.find('\n');
      text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

bool url_end(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' ||
         static_cast<unsigned char>(c) < 0x20;
}

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::string clean_log_line(std::string_view line) {
  const std::string lower = ascii::to_lower(line);
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (lower.compare(i, 7, "bearer ") == 0) {
      std::size_t j = i + 7;
      while (j < line.size() && line[j] == ' ') ++j;
      std::size_t k = j;
      while (k < line.size() && token_char(line[k])) ++k;
      out.append(line.substr(i, j - i));
      if (k > j) out += "[removed]";
      i = k;
      continue;
    }
    if (lower.compare(i, 7, "http://") == 0 || lower.compare(i, 8, "https://") == 0) {
      std::size_t k = i;
      while (k < line.size() && !url_end(line[k])) ++k;
      const auto url = line.substr(i, k - i);
      out.append(url.substr(0, url.find_first_of("?#")));
      i = k;
      continue;
    }
    out.push_back(line[i++]);
  }
  return out;
}

std::string log_text(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (auto p = log_file_filter(it->path())) files.push_back(std::move(*p));
  std::sort(files.begin(), files.end());
  std::deque<std::string> gathered;
  for (auto it = files.rbegin(); it != files.rend() && gathered.size() < kLogLines; ++it) {
    const auto text = read_log_file(*it);
    if (!text || !utf8::is_valid(*text)) continue;
    auto lines = split_lines(*text);
    gathered.insert(gathered.begin(), std::make_move_iterator(lines.begin()),
                    std::make_move_iterator(lines.end()));
  }
  while (gathered.size() > kLogLines) gathered.pop_front();
  std::string out;
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    if (i > 0) out += '\n';
    out += clean_log_line(gathered[i]);
  }
  return out;
}

std::string format_report(std::string_view os_version, std::string_view webview_version,
                          std::string_view jobs, std::string_view log) {
  const std::string platform(config::kPlatform);
  return "Loomvault desktop 1.1.1 (" + platform + " / " + std::string(config::kChannel) +
         ")\nOS: " + platform + " " + std::string(config::kArch) + " " + std::string(os_version) +
         "\nWebView: " + std::string(webview_version) + "\nImport jobs: " + std::string(jobs) +
         "\n--- last 200 log lines ---\n" + std::string(log);
}

namespace {
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}
}  // namespace

std::string os_version_text() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    return trim(utf8::lossy(v));
  }
  return {};
}

namespace {
// The job store of the application state's import core; null without a state.
JobStore* job_store(shell::AppHandle& app) {
  auto state = app.state().get<bridge::AppState>();
  return state && state->core ? state->core->store.get() : nullptr;
}
}  // namespace

std::string diagnostics_report(shell::AppHandle& app, const fs::path& log_dir, std::string_view os_version,
                               std::string_view webview_version) {
  const std::string jobs = jobs_text(job_store(app));
  return format_report(os_version, webview_version, jobs, log_text(log_dir));
}

void collect_diagnostics(shell::AppHandle& app) {
  const std::string os = os_version_text();
  const std::string jobs = jobs_text(job_store(app));
  const std::string webview = shell::webview_version();
  const std::string report = format_report(os, webview, jobs, log_text(log::log_dir()));
  app.clipboard().write_text(report);
}

}  // namespace lv::diag
