/*
 * Holds the checks and actions behind the page's commands for app details, the token, browser
 * links and the log folder. Text from the page is checked before it is used: `set_token` stores a
 * token and API base only once both pass, and `open_in_browser` opens only an address that
 * `browser_address` has rebuilt on the web app's origin. Failures come back as a PageError for the
 * caller to answer with.
 */
#include "bridge/page_command_helpers.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <system_error>

#include "base/config.hpp"
#include "lv_build_config.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace lv::bridge {

namespace {

// A path character of a plain path: RFC 3986 "pchar" without percent escapes, and "/".
bool is_plain_path_char(char c) {
  // A "?", "#" or "%" reaches the default case, so an API base can't carry a query, a fragment or
  // an escape.
  if (ascii::is_word_char(c)) return true;
  switch (c) {
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
      return true;
    default:
      return false;
  }
}

bool is_port(std::string_view digits) {
  // Five digits at most keep the number far from overflow. "65535" passes, "65536" is too large,
  // and "443x" fails because reading stops before the end.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return ec == std::errc() && end == digits.data() + digits.size() && value <= 65535;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// libcurl's own reading of the address: its host, and whether it sees a user or password.
bool curl_reads_host(const std::string& url, std::string_view host) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  // A null handle means that libcurl had no memory, and it counts as a refusal.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  const auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    // A part that the address lacks gives an error code, hence nullopt. The checks for user,
    // password and options below rely on that.
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string out(text);
    // libcurl allocated the text, so it is copied first and then freed with libcurl's own
    // function.
    curl_free(text);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME);
  const auto got_host = part(CURLUPART_HOST);
  return scheme && *scheme == "https" && got_host && ascii::iequals(*got_host, host) &&
         !part(CURLUPART_USER) && !part(CURLUPART_PASSWORD) && !part(CURLUPART_OPTIONS);
}

// The text with controls, space, bytes from DEL up and the characters of `extra` escaped.
std::string percent_encode(std::string_view text, std::string_view extra) {
  // "%" is escaped only if `extra` names it. No caller here does, so escapes already in a link
  // stay as they are and aren't escaped twice.
  return percent::encode(text, [extra](unsigned char c) {
    return c <= 0x20 || c >= 0x7F || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_single_dot(std::string_view s) { return s == "." || ascii::iequals(s, "%2e"); }
// Escaped dots count as dots, so "%2e%2e" climbs a level just as ".." does.
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii::iequals(s, ".%2e") || ascii::iequals(s, "%2e.") || ascii::iequals(s, "%2e%2e");
}

}  // namespace

shell::Json app_info_json(const std::filesystem::path& log_dir) {
  shell::Json j = shell::Json::object();
  j["version"] = std::string(kVersion);
  j["platform"] = std::string(config::kPlatform);
  j["channel"] = std::string(config::kChannel);
  j["logDir"] = utf8::lossy_path(log_dir);
  return j;
}

bool token_acceptable(std::string_view token, std::string_view prefix) {
  // Exactly four characters are compared, so a prefix of any other length would refuse every
  // token. The length of 47 includes these four.
  if (token.size() < 4 || token.substr(0, 4) != prefix) return false;
  if (token.size() != 47) return false;
  for (const char c : token)
    if (!ascii::is_word_char(c)) return false;
  return true;
}

std::optional<std::string> api_base_to_store(std::string_view text, std::string_view web_app_host,
                                             std::string_view api_host) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size() || !ascii::iequals(text.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  const std::string_view rest = text.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view host = authority;
  // With "user:pw@host" the part after the colon isn't a port, and with "user@host" the whole text
  // fails the host comparison, so neither form passes.
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1))) return std::nullopt;
  }
  if (!ascii::iequals(host, web_app_host) && !ascii::iequals(host, api_host)) return std::nullopt;
  for (const char c : path)
    if (!is_plain_path_char(c)) return std::nullopt;

  std::string base = strip_trailing_slashes(text);
  // The split above is done by hand, so libcurl must read the same host out of the very text that
  // will be stored.
  if (!curl_reads_host(base, host)) return std::nullopt;
  return base;
}

// Turns a link from the page into a full address, or nullopt. "/gatheries/a/../b c?q=1#t" becomes
// the origin plus "/gatheries/b%20c?q=1#t".
std::optional<std::string> browser_address(std::string_view raw, std::string_view origin) {
  if (raw.empty() || raw.front() != '/' || raw.starts_with("//") || raw.find('\\') != std::string_view::npos)
    return std::nullopt;

  // As a browser reads a link: tabs and line breaks vanish, surrounding controls and spaces go.
  std::string input;
  for (const char c : utf8::lossy(raw))
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.pop_back();
  // A reference that now begins with "//" names another host.
  if (input.empty() || input.front() != '/' || input.starts_with("//")) return std::nullopt;

  // The views taken from here on point into `input`, which must not change any more.
  std::string_view rest = input;
  std::optional<std::string_view> fragment, query;
  // The fragment is cut off first, because a "?" after the "#" belongs to the fragment and starts
  // no query.
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  std::vector<std::string> segments;
  std::string_view path = rest.substr(1);
  while (true) {
    const auto slash = path.find('/');
    const bool last = slash == std::string_view::npos;
    const std::string_view seg = path.substr(0, slash);
    if (is_double_dot(seg)) {
      // At the root there is nothing left to drop, so extra ".." parts have no effect.
      if (!segments.empty()) segments.pop_back();
      // A closing dot part leaves an empty segment, which keeps the trailing slash:
      // "/gatheries/a/.." becomes "/gatheries/".
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(percent_encode(seg, "\"#<>?`{}"));
    }
    if (last) break;
    path = path.substr(slash + 1);
  }

  std::string resolved_path;
  for (const auto& s : segments) resolved_path += "/" + s;
  // Checked only after the dots are resolved, so "/gatheries/../x" is seen as "/x" and refused.
  // "/gatheries" without its slash is refused too.
  if (!resolved_path.starts_with("/gatheries/")) return std::nullopt;

  std::string out(origin);
  out += resolved_path;
  // The optional tells an empty query from none, so a bare "?" is kept.
  if (query) out += "?" + percent_encode(*query, "\"#<>'");
  if (fragment) out += "#" + percent_encode(*fragment, "\"<>`");
  return out;
}

std::expected<void, PageError> set_token(const ApiClient& client, std::string_view token,
                                         std::string_view api_base) {
  if (!token_acceptable(token, build::kTokenPrefix)) return std::unexpected(PageError::invalid);
  auto base = api_base_to_store(api_base, config::web_app_host(), config::api_host());
  if (!base) return std::unexpected(PageError::invalid);
  // Reached only when both values passed, so a refused call leaves the stored setting as it was.
  store_api_setting(client, std::string(token), std::move(*base));
  return {};
}

std::expected<void, PageError> open_in_browser(shell::Opener& opener, std::string_view path) {
  const auto url = browser_address(path, config::web_app_origin());
  if (!url) return std::unexpected(PageError::invalid);
  if (!opener.open_url(*url)) return std::unexpected(PageError::browser_failed);
  return {};
}

std::expected<void, PageError> open_log_folder(shell::Opener& opener, const std::filesystem::path& dir) {
  std::error_code ec;
  // The error code keeps this from throwing. Its value isn't read, and only the opener's result
  // decides the answer.
  std::filesystem::create_directories(dir, ec);
  if (!opener.open_path(dir)) return std::unexpected(PageError::log_folder_failed);
  return {};
}

}  // namespace lv::bridge
