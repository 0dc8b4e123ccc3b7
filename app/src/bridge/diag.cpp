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
#include "version.hpp"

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

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A character that ends an address: a blank, a control character (below 0x20), a quote, "<", ">",
// a backtick or a backslash.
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

// A character of a plain host name. The bytes of a non-ASCII letter count as letters, so an
// internationalised name is read as one; "*" stands in a wildcard name.
bool plain_host_char(char c) {
  return ascii::is_word_char(c) || c == '.' || c == '%' || c == '*' || static_cast<unsigned char>(c) >= 0x80;
}

// The length of a JSON escape "\uXXXX" whose "u" stands at `u`, after a run of backslashes that
// ends there (one, or more where a log doubled it inside a quoted field: "\\u0026"); 0 when
// there is none.
std::size_t json_escape_rest(std::string_view text, std::size_t u) {
  if (u + 5 > text.size() || text[u] != 'u') return 0;
  for (std::size_t k = u + 1; k < u + 5; ++k)
    if (!ascii::is_hex_digit(text[k])) return 0;
  return 5;
}

// The first position at or after `i` that is no backslash.
std::size_t skip_backslashes(std::string_view text, std::size_t i) {
  while (i < text.size() && text[i] == '\\') ++i;
  return i;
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

// The length of the host of a plain "host[:port]" (a host name or a bracketed IPv6 literal, and
// a port of one or more digits), or npos when `text` is none.
std::size_t plain_host_port(std::string_view text) {
  std::size_t host = 0;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos || !ipv6_literal(text.substr(1, close - 1)))
      return std::string_view::npos;
    host = close + 1;
  } else {
    // A JSON escape ("b\\u00FCcher") stands for a character of the name.
    while (host < text.size()) {
      if (plain_host_char(text[host])) {
        ++host;
        continue;
      }
      const auto u = skip_backslashes(text, host);
      const auto escape = u > host ? json_escape_rest(text, u) : 0;
      if (escape == 0) break;
      host = u + escape;
    }
  }
  if (host == text.size()) return host;
  const bool port =
      text[host] == ':' && host + 1 < text.size() &&
      std::all_of(text.begin() + static_cast<std::ptrdiff_t>(host) + 1, text.end(), ascii::is_digit);
  return port ? host : std::string_view::npos;
}

// Where an address starts: its scheme and the "//" after it ("://", or ":\/\/" as JSON writers
// escape it).
struct AddressStart {
  std::size_t scheme = std::string_view::npos;  // npos when there is none
  std::size_t begin = 0;                        // the first byte after the "//"
  bool escaped = false;                         // written ":\/\/"
};

// The first address whose scheme starts at or after `from`.
AddressStart find_address(std::string_view line, std::size_t from) {
  for (auto colon = line.find(':', from); colon != std::string_view::npos;
       colon = line.find(':', colon + 1)) {
    const auto after = line.substr(colon + 1);
    const std::size_t slashes = after.starts_with("//") ? 2 : after.starts_with("\\/\\/") ? 4 : 0;
    if (slashes == 0) continue;
    std::size_t start = colon;
    while (start > from && ascii::is_scheme_char(line[start - 1])) --start;
    while (start < colon && !ascii::is_alpha(line[start])) ++start;
    if (start < colon) return {start, colon + 1 + slashes, slashes == 4};
  }
  return {};
}

// The first position at or after a point where a byte of a kind stands, or the line's end. The
// points asked for never go back, so each byte is looked at once.
class NextOf {
 public:
  NextOf(std::string_view line, bool (*is)(std::string_view, std::size_t)) : line_(line), is_(is) {}
  std::size_t at_or_after(std::size_t from) {
    if (found_ < from || found_ == kUnknown) {
      found_ = from;
      while (found_ < line_.size() && !is_(line_, found_)) ++found_;
    }
    return found_;
  }

 private:
  static constexpr std::size_t kUnknown = std::string_view::npos;
  std::string_view line_;
  bool (*is_)(std::string_view, std::size_t);
  std::size_t found_ = kUnknown;
};

// A '"' that no backslash escapes: an even run of backslashes stands before it.
bool unescaped_quote(std::string_view line, std::size_t i) {
  if (line[i] != '"') return false;
  std::size_t backslashes = 0;
  while (backslashes < i && line[i - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

bool is_quote(char c) { return c == '"' || c == '\''; }

// Where an address ends and how it is built.
struct AddressExtent {
  std::size_t end = 0;        // where the address ends
  std::size_t authority = 0;  // where its authority ends (at most `end`)
};

// The extent of the address whose authority starts at `begin`. It ends at a blank, a control
// character, a quote, "<", ">", a backtick or a backslash, and before its query or fragment at
// `next_scheme` (the start of the next address). A JSON escape ("\\u00FC", its backslash perhaps
// doubled) belongs to it wherever it stands, and so does "\\/" of the escaped form; inside its
// query or fragment a backslash ends it only before a quote.
AddressExtent address_extent(std::string_view line, std::size_t begin, bool escaped,
                             std::size_t next_scheme) {
  std::size_t end = begin;
  std::size_t authority = std::string_view::npos;
  bool query = false;  // inside the query or the fragment
  while (end < line.size() && (query || end < next_scheme)) {
    const char c = line[end];
    if (c == '\\') {
      const auto run = skip_backslashes(line, end);
      if (const auto escape = json_escape_rest(line, run)) {
        end = run + escape;
        continue;
      }
      if (escaped && run == end + 1 && run < line.size() && line[run] == '/') {
        if (authority == std::string_view::npos) authority = end;
        end = run + 1;
        continue;
      }
      if (!query) break;
      if (run < line.size() && is_quote(line[run])) {
        end = run - 1;
        break;
      }
      end = run;
      continue;
    }
    if (address_end(c)) break;
    if (c == '/' || c == '?' || c == '#') {
      if (authority == std::string_view::npos) authority = end;
      query = query || c != '/';
    }
    ++end;
  }
  return {end, std::min(authority, end)};
}

// Whether the address ends at a quote-like character: a quote, "<", ">", a backtick, a
// backslash or a control character other than a tab.
bool quote_like_end(std::string_view line, std::size_t end) {
  return end < line.size() && !is_blank(line[end]) && address_end(line[end]);
}

// The line with every address ("scheme://...") cleaned: its user info, query and fragment go.
//
// An address starts at "scheme://" or at "scheme:\\/\\/" (where "\\/" is "/" and stays so) and runs
// as address_extent reads it: a scheme after its query or fragment starts belongs to it, so they
// go whole, with any address inside them. Punctuation and unmatched closing brackets at its end
// belong to the text around it. Its authority runs to the first "/", "?" or "#" before that trim.
// An "@" after the authority's last "@" (or after the "//" when it holds none) and before the next
// blank or unescaped '"' is a later "@"; so is one after a quote-like end (quote_like_end) before
// the next blank or the next unescaped '"' after that end. The address is read one of four ways:
//  - no "@" in the authority, which is a plain host[:port], and neither a single label (no dot,
//    not bracketed) with a later "@" nor a quote-like end with an "@" after it: host and path
//    stay;
//  - an "@" in the authority, a plain host[:port] after its last "@" and no later "@": the user
//    info goes, host and path stay;
//  - any other address with an "@" before the next blank, quotes crossed (a password holding "/",
//    "?", "#", "@", ":" or a quote, a token holding "/", a domain user, a user name holding a
//    quote): the user info cannot be told from the rest, so all from the "//" to the next blank
//    goes;
//  - no "@" before the next blank: an authority holding a ":" that is no plain host[:port] keeps
//    what comes before its first ":" and the ":" (the rest may be a password typed without its
//    "@"); any other keeps host and path.
// The query and the fragment of an address whose host stays go.
std::string clean_addresses(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  NextOf next_blank(line, [](std::string_view l, std::size_t k) { return is_blank(l[k]); });
  NextOf next_at(line, [](std::string_view l, std::size_t k) { return l[k] == '@'; });
  NextOf next_quote(line, unescaped_quote);
  // The address after the one being read is found once: it is where that one ends (unless its
  // query started before), and the next one read unless the cleaning went past its start.
  AddressStart next = find_address(line, 0);
  for (AddressStart address = next; address.scheme != std::string_view::npos;
       address = next.scheme >= i ? next : find_address(line, i)) {
    const std::size_t begin = address.begin;
    next = find_address(line, begin);
    const auto extent = address_extent(line, begin, address.escaped, std::min(next.scheme, line.size()));
    std::size_t end = extent.end;
    const auto authority = line.substr(begin, extent.authority - begin);
    const auto last_at = authority.rfind('@');
    const std::size_t host = last_at == std::string_view::npos ? begin : begin + last_at + 1;
    const auto host_port = line.substr(host, begin + authority.size() - host);
    const std::size_t blank = next_blank.at_or_after(begin);
    const bool at_before_blank = next_at.at_or_after(begin) < blank;
    const bool later_at = next_at.at_or_after(host) < std::min(blank, next_quote.at_or_after(host));
    // After a quote-like end, an "@" before the next blank or unescaped '"' may end user info
    // that holds that character ("ann.o'brien:pw@h", a domain user "corp.example\\ann:pw@h").
    const bool at_after_end = quote_like_end(line, end) &&
                              next_at.at_or_after(end) < std::min(blank, next_quote.at_or_after(end + 1));
    const auto host_size = plain_host_port(host_port);
    const bool plain = host_size != std::string_view::npos && host_size > 0;
    const bool single_label =
        !host_port.starts_with('[') && host_port.substr(0, host_size).find('.') == std::string_view::npos;
    // An empty authority before a path ("file:///...") names no host and holds no user info.
    const bool no_host = authority.empty() && end > begin;
    const bool keeps_host = last_at == std::string_view::npos
                                ? no_host || (plain && !(single_label && later_at) && !at_after_end)
                                : plain && !later_at && !at_after_end;
    out.append(line.substr(i, begin - i));
    if (!keeps_host && at_before_blank) {
      out += kRemoved;
      i = blank;
      continue;
    }
    std::size_t from = host;
    end = trim_address_end(line, host, end);
    if (!keeps_host) {
      const auto typed = line.substr(begin, std::min(extent.authority, end) - begin);
      if (const auto colon = typed.find(':');
          colon != std::string_view::npos && plain_host_port(typed) == std::string_view::npos) {
        out.append(typed.substr(0, colon + 1));
        i = end;
        continue;
      }
      from = begin;
    }
    const auto kept = line.substr(from, end - from);
    out += kept.substr(0, kept.find_first_of("?#"));
    i = end;
  }
  out.append(line.substr(i));
  return out;
}

std::size_t skip_blanks(std::string_view line, std::size_t i) {
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// A character that ends a value written without quotes: "&", ";", ",", a blank, a quote, "<",
// ">", ")", "]", "}", "#", a backslash or a control character.
bool value_end(char c) {
  static constexpr std::string_view kEnds = "&;,\"'<>)]}#\\";
  return is_blank(c) || kEnds.find(c) != std::string_view::npos || static_cast<unsigned char>(c) < 0x20;
}

// The end of a value written without quotes that starts at `i`. A "[removed]" that an address
// left in it belongs to it.
std::size_t unquoted_end(std::string_view line, std::size_t i) {
  while (i < line.size()) {
    if (line.substr(i).starts_with(kRemoved)) {
      i += kRemoved.size();
    } else if (value_end(line[i])) {
      break;
    } else {
      ++i;
    }
  }
  return i;
}

// A character of a name: a letter, a digit, "-", "_" or ".".
bool name_char(char c) { return ascii::is_word_char(c) || c == '.'; }

// Whether the text at `i` starts with `word`, whatever the case of its letters.
bool starts_with_word(std::string_view line, std::size_t i, std::string_view word) {
  if (line.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (ascii::to_lower(line[i + k]) != word[k]) return false;
  return true;
}

// Where the credential after an auth scheme word at `i` starts: the word, one or more blanks, and
// a character that no value ends at, before `bound`; npos when `i` holds no such word.
std::size_t credential_after_scheme(std::string_view line, std::size_t i, std::size_t bound) {
  static constexpr std::array<std::string_view, 17> kSchemes = {
      "basic",  "bearer",           "concealed", "digest", "dpop",         "gnap",        "hoba",
      "mutual", "negotiate",        "ntlm",      "oauth",  "privatetoken", "scram-sha-1", "scram-sha-256",
      "vapid",  "aws4-hmac-sha256", "token"};
  static constexpr std::size_t kLongest = 16;
  std::size_t word = i;
  while (word < bound && word - i <= kLongest && name_char(line[word])) ++word;
  if (word == bound || !is_blank(line[word])) return std::string_view::npos;
  const auto known = std::any_of(kSchemes.begin(), kSchemes.end(), [&](std::string_view scheme) {
    return scheme.size() == word - i && starts_with_word(line, i, scheme);
  });
  const auto credential = skip_blanks(line, word);
  if (!known || credential >= bound || value_end(line[credential])) return std::string_view::npos;
  return credential;
}

// Whether the credential at `i` is a parameter list ("realm=r, ..." or 'username="ann", ...'):
// a name, "=" and a value. A token68 credential holds "=" only at its end, before a character
// that ends a value or the line's end; `last_quote` is where the line's last '"' stands.
bool parameter_list(std::string_view line, std::size_t i, std::size_t last_quote) {
  const auto name = i;
  while (i < line.size() && name_char(line[i])) ++i;
  if (i == name || i + 1 >= line.size() || line[i] != '=') return false;
  const char next = line[i + 1];
  if (next == '"') return last_quote != std::string_view::npos && last_quote > i + 1;
  return !value_end(next) && next != '=';
}

// What of a line goes: from `from` up to `to`.
struct Span {
  std::size_t from = 0, to = 0;
};

// The credential that starts at `i` in a value written without quotes: a parameter list up to
// the line's end, any other up to where a value ends.
Span unquoted_credential(std::string_view line, std::size_t i, std::size_t last_quote) {
  return {i, parameter_list(line, i, last_quote) ? line.size() : unquoted_end(line, i)};
}

// The secret value that starts at `i` (after its name, its separator and any blanks), found the
// one way for every name and for "Bearer":
//  - a quoted value ('"', "'" or '\"') goes up to its closing quote, or to the line's end when it
//    has none; after an auth scheme word and a blank, the word stays;
//  - one without quotes goes up to where a value ends; after an auth scheme word and a blank the
//    word stays and the credential goes (a parameter list up to the line's end);
//  - the value of an Authorization header that is neither: its first word goes, and the word after
//    it too, as either may be the credential (a parameter list up to the line's end).
Span secret_value(std::string_view line, std::size_t i, bool authorization, std::size_t last_quote) {
  const auto quote = skip_backslashes(line, i);
  const std::size_t escapes = quote - i;
  if (quote < line.size() && is_quote(line[quote]) && (escapes == 0 || escapes % 2 == 1)) {
    // A quote escaped once ('\"') closes at one escaped once, after any pair of escaped
    // backslashes ('\\\\'); one not escaped closes at one after an even run of backslashes.
    const std::size_t cycle = 2 * escapes + 2;
    std::size_t close = quote + 1, run = 0;
    while (close < line.size() && !(line[close] == line[quote] && run % cycle == escapes)) {
      run = line[close] == '\\' ? run + 1 : 0;
      ++close;
    }
    const auto to = close < line.size() ? close - escapes : line.size();
    const auto credential = credential_after_scheme(line, quote + 1, to);
    return {credential == std::string_view::npos ? quote + 1 : credential, to};
  }
  if (const auto credential = credential_after_scheme(line, i, line.size());
      credential != std::string_view::npos)
    return unquoted_credential(line, credential, last_quote);
  if (authorization) {
    if (parameter_list(line, i, last_quote)) return {i, line.size()};
    const auto word = unquoted_end(line, i);
    const auto next = skip_blanks(line, word);
    if (next > word && next < line.size() && !value_end(line[next]))
      return {i, unquoted_credential(line, next, last_quote).to};
  }
  return {i, unquoted_end(line, i)};
}

// How a name found before a separator reads.
enum class Name { kPlain, kSecret, kAuthorization };

// The name from `begin` to `end` (a name is secret when, in lower case and without "-", "_" and
// ".", it ends in one of the secret words; "code" right after "?" or "&", or its JSON escape
// "\u0026", is secret too).
Name read_name(std::string_view line, std::size_t begin, std::size_t end) {
  static constexpr std::array<std::string_view, 19> kSecretEnds = {
      "token",         "secret",    "password",  "passwd",     "pwd",         "passphrase", "apikey",
      "key",           "signature", "sig",       "credential", "credentials", "cookie",     "auth",
      "authorization", "session",   "sessionid", "sid",        "bearer"};
  // The last letters and digits of the name, in lower case and in order.
  static constexpr std::size_t kKept = 16;
  std::array<char, kKept> tail{};
  std::size_t kept = 0;
  std::size_t k = end;
  for (; k > begin && kept < kKept; --k)
    if (ascii::is_alnum(line[k - 1])) tail[kKept - 1 - kept++] = ascii::to_lower(line[k - 1]);
  while (k > begin && !ascii::is_alnum(line[k - 1])) --k;
  const std::string_view normal(tail.data() + kKept - kept, kept);
  const bool whole = k == begin;  // `normal` is the whole name
  if (normal.ends_with("authorization")) return Name::kAuthorization;
  for (const auto word : kSecretEnds)
    if (normal.ends_with(word)) return Name::kSecret;
  const char before = begin > 0 ? line[begin - 1] : ' ';
  if (whole && normal == "code" && (before == '?' || before == '&')) return Name::kSecret;
  if (whole && (normal == "u0026code" || normal == "u003fcode") && before == '\\') return Name::kSecret;
  return Name::kPlain;
}

// Where the name before the separator at `s` starts and ends: a run of name characters right
// before it, or one in quotes ('"', "'", '\"') and perhaps blanks. Nothing when there is none.
std::optional<Span> name_before(std::string_view line, std::size_t s) {
  std::size_t end = s;
  std::size_t quote = s;
  while (quote > 0 && is_blank(line[quote - 1])) --quote;
  if (quote > 0 && is_quote(line[quote - 1])) {
    end = quote - 1;
    while (end > 0 && line[end - 1] == '\\') --end;
  } else if (quote != s) {
    return std::nullopt;
  }
  std::size_t begin = end;
  while (begin > 0 && name_char(line[begin - 1])) --begin;
  if (begin == end) return std::nullopt;
  return Span{begin, end};
}

// Whether a separator stands at `s`: "=", or a ":" that is neither one of "::" (a name of the
// program's code) nor the start of "://" (an address).
bool separator(std::string_view line, std::size_t s) {
  if (line[s] == '=') return true;
  if (line[s] != ':') return false;
  const auto after = line.substr(s + 1);
  return (s == 0 || line[s - 1] != ':') && !after.starts_with(':') && !after.starts_with("//") &&
         !after.starts_with("\\/\\/");
}

// The line with the value of every secret name replaced, wherever it stands, in each form:
// `name=value`, `name: value`, `"name":"value"`, `'name': 'value'`, `name="value"` and
// `\"name\":\"value\"`; and the credential after "Bearer" and a blank. The values are found by
// secret_value.
std::string clean_named_secrets(std::string_view line) {
  const auto last_quote = line.rfind('"');
  std::string out;
  std::size_t i = 0;  // what comes before has been written
  std::size_t k = 0;
  while (k < line.size()) {
    std::optional<Span> value;
    if (separator(line, k)) {
      if (const auto name = name_before(line, k)) {
        if (const auto kind = read_name(line, name->from, name->to); kind != Name::kPlain)
          value = secret_value(line, skip_blanks(line, k + 1), kind == Name::kAuthorization, last_quote);
      }
    } else if (starts_with_word(line, k, "bearer")) {
      if (const auto credential = credential_after_scheme(line, k, line.size());
          credential != std::string_view::npos)
        value = unquoted_credential(line, credential, last_quote);
    }
    if (value && value->to > value->from) {
      out.append(line.substr(i, value->from - i));
      out += kRemoved;
      i = k = value->to;
      continue;
    }
    ++k;
  }
  out.append(line.substr(i));
  return out;
}

// The line with the tokens held and runs of the token form replaced.
std::string clean_tokens(std::string_view line, const Secrets& secrets) {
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
    out.push_back(line[i++]);
  }
  return out;
}

}  // namespace

std::string clean_log_line(std::string_view line, const Secrets& secrets) {
  return clean_tokens(clean_named_secrets(clean_addresses(line)), secrets);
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
    if (!text) continue;
    auto lines = split_lines(*text);
    gathered.insert(gathered.begin(), std::make_move_iterator(lines.begin()),
                    std::make_move_iterator(lines.end()));
  }
  while (gathered.size() > kLogLines) gathered.pop_front();
  std::string out;
  for (std::size_t i = 0; i < gathered.size(); ++i) {
    if (i > 0) out += '\n';
    // A file's bytes that are no UTF-8 (a character cut by a crash) are replaced; its lines stay.
    out += clean_log_line(utf8::lossy(gathered[i]), secrets);
  }
  return out;
}

std::string format_report(std::string_view os_version, std::string_view webview_version,
                          std::string_view jobs, std::string_view log) {
  const std::string platform(config::kPlatform);
  // The version that runs, as the page is given it (after an update, the new one's).
  return "Loomvault desktop " + std::string(kVersion) + " (" + platform + " / " +
         std::string(config::kChannel) + ")\nOS: " + platform + " " + std::string(config::kArch) + " " +
         std::string(os_version) + "\nWebView: " + std::string(webview_version) +
         "\nImport jobs: " + std::string(jobs) + "\n--- last 200 log lines ---\n" + std::string(log);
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
