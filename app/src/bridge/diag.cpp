#include "bridge/diag.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <vector>

#include "api.hpp"
#include "base/config.hpp"
#include "base/logging.hpp"
#include "import/import_core.hpp"
#include "job_store.hpp"
#include "lv_build_config.hpp"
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

constexpr std::string_view kRemoved = "[removed]";

// The characters of a bearer value.
bool bearer_char(char c) {
  return ascii::is_word_char(c) || c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool address_end(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\' || c == '`' ||
         static_cast<unsigned char>(c) < 0x20;
}

// The end of an address that runs from `begin` to at most `end`: punctuation at its end, and a
// closing bracket without its opening one inside the address, belong to the text around it. The
// brackets are counted once, and the counts follow the end as it moves back.
std::size_t trim_address_end(std::string_view line, std::size_t begin, std::size_t end) {
  static constexpr std::string_view kPunctuation = ".,;:!?";
  static constexpr std::string_view kOpening = "([{";
  static constexpr std::string_view kClosing = ")]}";
  // For each kind of bracket: how many more closing than opening ones the address holds.
  std::array<std::ptrdiff_t, kClosing.size()> unmatched{};
  for (const char c : line.substr(begin, end - begin)) {
    if (const auto k = kOpening.find(c); k != std::string_view::npos) --unmatched[k];
    if (const auto k = kClosing.find(c); k != std::string_view::npos) ++unmatched[k];
  }
  while (end > begin) {
    const char last = line[end - 1];
    if (kPunctuation.find(last) != std::string_view::npos) {
      --end;
      continue;
    }
    const auto k = kClosing.find(last);
    if (k == std::string_view::npos || unmatched[k] <= 0) break;
    --unmatched[k];
    --end;
  }
  return end;
}

// The end of the address whose authority starts at `begin`.
std::size_t address_end_from(std::string_view line, std::size_t begin) {
  std::size_t end = begin;
  while (end < line.size() && !address_end(line[end])) ++end;
  return trim_address_end(line, begin, end);
}

// A character of a plain host name. The bytes of a non-ASCII letter count as letters, so an
// internationalised name is read as one.
bool plain_host_char(char c) {
  return ascii::is_word_char(c) || c == '.' || c == '%' || static_cast<unsigned char>(c) >= 0x80;
}

// The inside of "[...]": an IPv6 address (hex digits, ":" and "."), perhaps with "%" and a zone.
bool ipv6_literal(std::string_view text) {
  const auto zone = text.find('%');
  const auto address = text.substr(0, zone);
  return address.find(':') != std::string_view::npos &&
         std::all_of(address.begin(), address.end(),
                     [](char c) { return ascii::is_hex_digit(c) || c == ':' || c == '.'; }) &&
         (zone == std::string_view::npos ||
          std::all_of(text.begin() + static_cast<std::ptrdiff_t>(zone) + 1, text.end(), plain_host_char));
}

// Whether `text` is a plain "host[:port]": a host name or a bracketed IPv6 literal, and a port of
// digits only.
bool plain_host_port(std::string_view text) {
  std::size_t i = 0;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || !ipv6_literal(text.substr(1, close - 1))) return false;
    i = close + 1;
  } else {
    while (i < text.size() && plain_host_char(text[i])) ++i;
  }
  if (i == text.size()) return true;
  return text[i] == ':' &&
         std::all_of(text.begin() + static_cast<std::ptrdiff_t>(i) + 1, text.end(), ascii::is_digit);
}

// The line with every address ("scheme://...") cleaned: its user info, query and fragment go.
//
// The authority runs from "://" to the first "/", "?" or "#". When it holds an "@", the address
// carries user info, which runs to the last "@" before the next space or tab, past the address's
// end (a password may hold "/", "?", "#", "@" or a quote the log escaped), and the address is read
// again after it. An authority with no "@" that holds a ":" and is no plain host[:port] is such a
// password typed by hand without its "@" in the address: the user info likewise runs to the last
// "@" before the next blank, and where none follows, all after the authority's first ":" goes. An
// authority with neither ":" nor "@" holds no password and stays. An "@" in the path or the query
// of an address without user info is no user info.
std::string clean_addresses(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  // The last "@" of the stretch between blanks that runs up to run_end, found once for it so
  // that a line of many addresses is still read in one pass.
  std::size_t run_end = 0;
  std::size_t run_at = std::string_view::npos;
  const auto last_at_before_blank = [&](std::size_t from) {
    if (from >= run_end) {
      run_end = std::min(line.find_first_of(" \t", from), line.size());
      const auto at = line.substr(from, run_end - from).rfind('@');
      run_at = at == std::string_view::npos ? at : from + at;
    }
    return run_at != std::string_view::npos && run_at >= from ? run_at : std::string_view::npos;
  };
  for (auto sep = line.find("://"); sep != std::string_view::npos; sep = line.find("://", sep + 3)) {
    if (sep < i) continue;
    std::size_t start = sep;
    while (start > i && ascii::is_scheme_char(line[start - 1])) --start;
    while (start < sep && !ascii::is_alpha(line[start])) ++start;
    if (start == sep) continue;  // no scheme before it
    const std::size_t begin = sep + 3;
    std::size_t end = address_end_from(line, begin);
    const auto address = line.substr(begin, end - begin);
    const auto authority = address.substr(0, address.find_first_of("/?#"));
    const bool user_info = authority.find('@') != std::string_view::npos;
    const auto colon = authority.find(':');
    const bool mistyped = !user_info && colon != std::string_view::npos && !plain_host_port(authority);
    std::size_t host = begin;
    out.append(line.substr(i, begin - i));
    if (user_info || mistyped) {
      // The authority's own "@" lies before the next blank: with user info, one is always found.
      const auto last_at = last_at_before_blank(begin);
      if (last_at == std::string_view::npos) {
        out.append(authority.substr(0, colon + 1));
        i = end;
        continue;
      }
      host = last_at + 1;
      end = address_end_from(line, host);
    }
    const auto rest = line.substr(host, end - host);
    out += rest.substr(0, rest.find_first_of("?#"));
    i = end;
  }
  out.append(line.substr(i));
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

std::size_t skip_blanks(std::string_view line, std::size_t i) {
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// The end of the word at `i`: the next blank, quote or the line's end.
std::size_t word_end(std::string_view line, std::size_t i) {
  while (i < line.size() && !is_blank(line[i]) && !is_quote(line[i])) ++i;
  return i;
}

// Whether "authorization:" at `at` of the lower-cased line starts a header's name, alone or after
// "proxy-".
bool authorization_header(std::string_view lower, std::size_t at) {
  const auto name_starts = [&](std::size_t i) { return i == 0 || !ascii::is_word_char(lower[i - 1]); };
  return name_starts(at) || (at >= 6 && lower.substr(at - 6, 6) == "proxy-" && name_starts(at - 6));
}

// Whether the credential at `i` is a parameter list ("realm=r, ..." or 'username="ann", ...'):
// a name, "=" and a value. A token68 credential holds "=" only at its end, before a blank, a
// closing quote or the line's end; `last_quote` is where the line's last '"' stands.
bool parameter_list(std::string_view line, std::size_t i, std::size_t last_quote) {
  while (i < line.size() && !is_blank(line[i]) && !is_quote(line[i]) && line[i] != '=' && line[i] != ',') ++i;
  if (i + 1 >= line.size() || line[i] != '=') return false;
  const char next = line[i + 1];
  if (next == '"') return last_quote != std::string_view::npos && last_quote > i + 1;
  return !is_blank(next) && !is_quote(next) && next != '=' && next != ',';
}

// The line with the credential of every "Authorization:" and "Proxy-Authorization:" header
// replaced: the word after the scheme word, up to the next blank, the closing quote or the line's
// end; the one word when no other follows; and a parameter list up to the line's end.
std::string clean_authorization(std::string_view line) {
  static constexpr std::string_view kName = "authorization:";
  const std::string lower = ascii::to_lower(line);
  const auto last_quote = line.rfind('"');
  std::string out;
  std::size_t i = 0;
  for (auto name = lower.find(kName); name != std::string::npos; name = lower.find(kName, name + 1)) {
    if (name < i || !authorization_header(lower, name)) continue;
    const auto scheme = skip_blanks(line, name + kName.size());
    const auto scheme_end = word_end(line, scheme);
    if (scheme_end == scheme) continue;
    auto from = skip_blanks(line, scheme_end);
    std::size_t to = line.size();
    if (from == line.size() || is_quote(line[from])) {
      to = scheme_end;
      from = scheme;
    } else if (!parameter_list(line, from, last_quote)) {
      to = word_end(line, from);
    }
    out.append(line.substr(i, from - i));
    out += kRemoved;
    i = to;
  }
  out.append(line.substr(i));
  return out;
}

// The line with the tokens held, runs of the token form and bearer values replaced. A bearer
// value follows "Bearer" and blanks, or "Bearer" and ":" or "=" with or without blanks.
std::string clean_tokens(std::string_view line, const Secrets& secrets) {
  const std::string lower = ascii::to_lower(line);
  const std::string_view prefix = secrets.token_prefix;
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (!prefix.empty() && line.substr(i).starts_with(prefix) && i + prefix.size() < line.size() &&
        ascii::is_word_char(line[i + prefix.size()])) {
      std::size_t k = i + prefix.size();
      while (k < line.size() && ascii::is_word_char(line[k])) ++k;
      out += kRemoved;
      i = k;
      continue;
    }
    const auto held = std::find_if(secrets.tokens.begin(), secrets.tokens.end(), [&](const std::string& t) {
      return !t.empty() && line.substr(i).starts_with(t);
    });
    if (held != secrets.tokens.end()) {
      out += kRemoved;
      i += held->size();
      continue;
    }
    if (lower.compare(i, 6, "bearer") == 0 && i + 6 < line.size() &&
        (is_blank(line[i + 6]) || line[i + 6] == ':' || line[i + 6] == '=')) {
      const std::size_t j = skip_blanks(line, is_blank(line[i + 6]) ? i + 6 : i + 7);
      std::size_t k = j;
      while (k < line.size() && bearer_char(line[k])) ++k;
      out.append(line.substr(i, j - i));
      if (k > j) out += kRemoved;
      i = k;
      continue;
    }
    out.push_back(line[i++]);
  }
  return out;
}

}  // namespace

std::string clean_log_line(std::string_view line, const Secrets& secrets) {
  return clean_tokens(clean_authorization(clean_addresses(line)), secrets);
}

std::string log_text(const fs::path& dir, const Secrets& secrets) {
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
    out += clean_log_line(gathered[i], secrets);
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

Snapshot take_snapshot(const ImportCore* core) {
  Snapshot out;
  out.secrets.token_prefix = std::string(build::kTokenPrefix);
  if (core == nullptr) return out;
  out.jobs = jobs_text(core->store.get());
  if (core->api) out.secrets.tokens = core->api->tokens_held();
  return out;
}

std::string diagnostics_report(shell::AppHandle& app, const fs::path& log_dir, std::string_view os_version,
                               std::string_view webview_version) {
  const auto snapshot = take_snapshot(app.state().get<ImportCore>().get());
  return format_report(os_version, webview_version, snapshot.jobs, log_text(log_dir, snapshot.secrets));
}

void collect_diagnostics(shell::AppHandle& app) {
  app.clipboard().write_text(
      diagnostics_report(app, log::log_dir(), os_version_text(), shell::webview_version()));
}

}  // namespace lv::diag
