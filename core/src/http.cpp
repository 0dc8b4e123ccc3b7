#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>

#include "util/text.hpp"

namespace lv {

namespace {

std::once_flag g_curl_init_once;
bool g_curl_init_ok = false;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// Parses an absolute address; no scheme guessing.
UrlPtr parse_url(std::string_view url) {
  UrlPtr u(curl_url());
  if (!u) return nullptr;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return nullptr;
  return u;
}

bool is_token_char(unsigned char c) {
  if (ascii::is_alnum(static_cast<char>(c))) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_valid_header_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// State of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const HttpRequest* request = nullptr;
  const HttpSink* sink = nullptr;
  HttpHead head;
  bool head_done = false;
  bool stopped = false;                   // a sink callback stopped the transfer
  bool timed_out = false;                 // the read time-out ended it
  bool cancelled = false;                 // the request's stop flag ended it
  bool past_deadline = false;             // the request's deadline ended it
  bool too_slow = false;                  // the request's least speed ended it
  std::optional<std::string> body_error;  // the failure of a streamed body
  std::size_t body_offset = 0;            // for a body sent from memory
  std::uint64_t sent = 0;
  // The read time-out: the longest time without any byte received or sent.
  std::chrono::milliseconds read_timeout{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_progress = 0;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // Bytes moved so far, sampled about every sixtieth of the slow window, back to one sample at or
  // before the start of the window.
  std::deque<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> moved;

  void touch() { last_activity = std::chrono::steady_clock::now(); }

  // True when fewer than the request's least bytes moved during the last slow window.
  bool below_least_speed(std::chrono::steady_clock::time_point now, std::uint64_t total) {
    const auto window = request->slow_window;
    if (moved.empty() || now - moved.back().first >= window / 60) moved.emplace_back(now, total);
    while (moved.size() >= 2 && moved[1].first <= now - window) moved.pop_front();
    if (moved.front().first > now - window) return false;
    const auto least = request->min_bytes_per_second * static_cast<std::uint64_t>(window.count()) / 1000;
    return total - moved.front().second < least;
  }
};

// One of the request's stop flags is raised.
bool stop_asked(const HttpRequest& r) {
  return (r.stop != nullptr && r.stop->load()) || (r.quit != nullptr && r.quit->load());
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (stop_asked(*t->request)) {
    t->cancelled = true;
    return 1;
  }
  const auto now = std::chrono::steady_clock::now();
  if (t->request->deadline.count() > 0 && now - t->started > t->request->deadline) {
    t->past_deadline = true;
    return 1;
  }
  if (t->request->min_bytes_per_second > 0 && t->request->slow_window.count() > 0 &&
      t->below_least_speed(now, static_cast<std::uint64_t>(dlnow + ulnow))) {
    t->too_slow = true;
    return 1;
  }
  // Setting up the connection (TLS included) has the connect time-out of its own: the read
  // time-out starts once the request is about to go out.
  curl_off_t pretransfer = 0;
  if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) != CURLE_OK || pretransfer == 0) {
    t->touch();
    return 0;
  }
  if (dlnow + ulnow != t->last_progress) {
    t->last_progress = dlnow + ulnow;
    t->touch();
  }
  if (t->read_timeout.count() > 0 && std::chrono::steady_clock::now() - t->last_activity > t->read_timeout) {
    t->timed_out = true;
    return 1;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->touch();
  std::string_view line(data, n);
  if (t->head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    t->head = HttpHead{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      unsigned code = 0;
      const auto digits = line.substr(sp + 1, 3);
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
      if (ec == std::errc{} && p == digits.data() + 3) t->head.status = static_cast<std::uint16_t>(code);
    }
    return n;
  }
  const std::string_view content = trim(line);
  if (content.empty()) {
    // End of one head; a 1xx answer is followed by the real one.
    if (t->head.status >= 100 && t->head.status < 200) return n;
    t->head_done = true;
    if (t->sink->on_head && !t->sink->on_head(t->head)) {
      t->stopped = true;
      return 0;
    }
    return n;
  }
  const auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(content.substr(0, colon)),
                                 std::string(trim(content.substr(colon + 1))));
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t->touch();
  if (n == 0) return 0;
  if (t->sink->on_body && !t->sink->on_body(std::string_view(data, n))) {
    t->stopped = true;
    return 0;
  }
  return n;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t cap = size * count;
  t->touch();
  const HttpRequest& r = *t->request;
  if (r.body) {
    const std::size_t left = r.body->size() - t->body_offset;
    const std::size_t n = std::min(left, cap);
    std::memcpy(buffer, r.body->data() + t->body_offset, n);
    t->body_offset += n;
    return n;
  }
  if (!r.body_source) return 0;
  auto got = r.body_source(std::span<char>(buffer, cap));
  if (!got) {
    t->body_error = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got > cap) {
    t->body_error = "the body source gave more than asked for";
    return CURL_READFUNC_ABORT;
  }
  t->sent += *got;
  // A source that ends early, or gives more than announced, breaks the request.
  if ((*got == 0 && t->sent != r.body_length) || t->sent > r.body_length) {
    t->body_error = "the body does not have the announced length";
    return CURL_READFUNC_ABORT;
  }
  return *got;
}

HttpPhase phase_of(CURLcode rc, const Transfer& t) {
  if (t.cancelled) return HttpPhase::Stopped;
  if (t.past_deadline) return HttpPhase::Deadline;
  if (t.too_slow) return HttpPhase::TooSlow;
  if (t.timed_out || rc == CURLE_OPERATION_TIMEDOUT) return HttpPhase::Timeout;
  if (t.body_error) return HttpPhase::Send;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return HttpPhase::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
      return HttpPhase::Tls;
    case CURLE_SEND_ERROR:
    case CURLE_READ_ERROR:
    case CURLE_UPLOAD_FAILED:
      return HttpPhase::Send;
    default:
      return HttpPhase::Receive;
  }
}

// libcurl's text, cut before anything that could be an address's query.
std::string curl_detail(CURLcode rc, const char* buffer) {
  std::string text = (buffer != nullptr && buffer[0] != '\0') ? buffer : curl_easy_strerror(rc);
  if (const auto q = text.find('?'); q != std::string::npos) text.resize(q);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

HttpError not_sent(std::string why) {
  return HttpError(HttpFailure::NotSent, HttpPhase::Refused, 0, std::move(why));
}

// Enough kept-open connections for the widest upload limit (16) beside the API calls of a run
// and the page's own calls; libcurl keeps 5 unless told.
constexpr std::size_t kConnectionCache = 32;

}  // namespace

std::string_view http_phase_name(HttpPhase phase) {
  switch (phase) {
    case HttpPhase::None:
      return "none";
    case HttpPhase::Refused:
      return "refused";
    case HttpPhase::Connect:
      return "connect";
    case HttpPhase::Tls:
      return "tls";
    case HttpPhase::Send:
      return "send";
    case HttpPhase::Receive:
      return "receive";
    case HttpPhase::Timeout:
      return "time-out";
    case HttpPhase::Stopped:
      return "stopped";
    case HttpPhase::Deadline:
      return "deadline";
    case HttpPhase::TooSlow:
      return "too slow";
  }
  return "none";
}

std::string HttpError::cause() const {
  std::string out(http_phase_name(phase));
  if (!detail.empty()) out += ": " + detail;
  if (curl_code != 0) out += " (curl " + std::to_string(curl_code) + ")";
  return out;
}

struct HttpClient::Shared {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // Handles of finished requests, reset, for the next ones: a new handle per request costs more
  // than a small upload (libcurl sets up and tears down its machinery with each).
  std::mutex idle_mutex;
  std::vector<CURL*> idle;

  ~Shared() {
    for (CURL* c : idle) curl_easy_cleanup(c);  // before the share they are attached to
    if (share != nullptr) curl_share_cleanup(share);
  }

  // A handle with every option at its default, or null when out of memory.
  CURL* take_handle() {
    {
      std::lock_guard lock(idle_mutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }

  // Resets the handle (it keeps nothing of the request) and keeps it, up to one per cached
  // connection.
  void give_back(CURL* c) {
    curl_easy_reset(c);
    {
      std::lock_guard lock(idle_mutex);
      if (idle.size() < kConnectionCache) {
        idle.push_back(c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
  }
};

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool is_local_http_origin(std::string_view origin) {
  UrlPtr u = parse_url(origin);
  if (!u) return false;
  const auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  const auto host = url_part(u.get(), CURLUPART_HOST);
  if (!scheme || !host || *scheme != "http") return false;
  if (url_part(u.get(), CURLUPART_USER)) return false;
  return *host == "127.0.0.1" || ascii::iequals(*host, "localhost");
}

HttpSettings http_settings_for_origin(std::string_view origin) {
  HttpSettings s;
  s.https_only = !is_local_http_origin(origin);
  return s;
}

std::optional<std::string_view> HttpHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpSettings settings) {
  std::call_once(g_curl_init_once,
                 [] { g_curl_init_ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  if (!g_curl_init_ok) return std::unexpected("the HTTP library could not be set up");
  auto shared = std::make_unique<Shared>();
  shared->share = curl_share_init();
  if (shared->share == nullptr) return std::unexpected("the HTTP connection pool could not be set up");
  CURLSH* sh = shared->share;
  if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &Shared::lock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &Shared::unlock) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_USERDATA, shared.get()) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK ||
      curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK)
    return std::unexpected("the HTTP connection pool could not be set up");
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(settings), std::move(shared)));
}

HttpClient::HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared)
    : settings_(std::move(settings)), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

namespace {

// A request judged sendable, with what curl is given for it.
struct Prepared {
  SlistPtr headers;
  bool has_body = false;
};

// True when the address starts with `scheme` and "://", the scheme in any case.
bool has_scheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() + 3 && ascii::iequals(url.substr(0, scheme.size()), scheme) &&
         url.substr(scheme.size(), 3) == "://";
}

// Everything that can be judged before sending, a stop already asked for last. Only the scheme is
// looked at here: the rest of the address is read once, by curl, and one it cannot read ends the
// request unsent all the same.
std::expected<Prepared, HttpError> prepare(const HttpSettings& settings, const HttpRequest& request) {
  Prepared p;
  if (!has_scheme(request.url, "https") && (settings.https_only || !has_scheme(request.url, "http")))
    return std::unexpected(not_sent("the scheme is not allowed"));
  if (request.method != "GET" && request.method != "POST" && request.method != "PUT")
    return std::unexpected(not_sent("the method is not allowed"));
  p.has_body = request.body.has_value() || static_cast<bool>(request.body_source);
  if (p.has_body && request.method == "GET") return std::unexpected(not_sent("a GET has no body"));

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(p.headers.get(), line.c_str());
    if (next == nullptr) return false;
    (void)p.headers.release();
    p.headers.reset(next);
    return true;
  };
  bool has_content_type = false;
  for (const HttpHeader& h : request.headers) {
    if (!is_valid_header_name(h.name) || !is_valid_header_value(h.value))
      return std::unexpected(not_sent("a header cannot be sent"));
    if (ascii::iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value))
      return std::unexpected(not_sent("out of memory"));
  }
  // No header that the caller did not name.
  if (!append("Accept:") || !append("Expect:")) return std::unexpected(not_sent("out of memory"));
  if (!has_content_type && !append("Content-Type:")) return std::unexpected(not_sent("out of memory"));
  if (stop_asked(request))
    return std::unexpected(HttpError(HttpFailure::NoAnswer, HttpPhase::Stopped, 0, {}));
  return p;
}

// The options that stay the same for every request a handle makes.
bool set_handle_options(CURL* c, const HttpSettings& settings, CURLSH* share, char* error_text) {
  const char* protocols = settings.https_only ? "https" : "http,https";
  bool ok = curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_DEFAULT_PROTOCOL, "https") == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            // Through a proxy, only the server's own answer counts, not the tunnel's "200".
            curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_MAXCONNECTS, static_cast<long>(kConnectionCache)) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_READFUNCTION, &on_read) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK;
  if (ok && share != nullptr) ok = curl_easy_setopt(c, CURLOPT_SHARE, share) == CURLE_OK;
  if (ok && !settings.user_agent.empty())
    ok = curl_easy_setopt(c, CURLOPT_USERAGENT, settings.user_agent.c_str()) == CURLE_OK;
  if (ok && settings.connect_timeout.count() > 0)
    ok = curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                          static_cast<long>(settings.connect_timeout.count() * 1000)) == CURLE_OK;
  if (ok && !settings.ca_pem.empty()) {
    curl_blob ca{};
    ca.data = const_cast<char*>(settings.ca_pem.data());
    ca.len = settings.ca_pem.size();
    ca.flags = CURL_BLOB_COPY;
    ok = curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &ca) == CURLE_OK &&
         curl_easy_setopt(c, CURLOPT_CAPATH, static_cast<char*>(nullptr)) == CURLE_OK;
  }
  return ok;
}

// The method and body of a request, on a handle whose last request (if any) had the same method
// and the same kind of body.
bool set_method_options(CURL* c, const HttpRequest& request, bool has_body) {
  if (has_body) {
    const auto length = static_cast<curl_off_t>(request.body ? request.body->size() : request.body_length);
    if (request.method == "PUT")
      return curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, length) == CURLE_OK;
    return curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, length) == CURLE_OK;
  }
  if (request.method == "POST")
    return curl_easy_setopt(c, CURLOPT_POSTFIELDS, "") == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0}) == CURLE_OK;
  if (request.method == "PUT")
    return curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
           curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t{0}) == CURLE_OK;
  return curl_easy_setopt(c, CURLOPT_HTTPGET, 1L) == CURLE_OK;
}

// Sends a prepared request on a handle whose options for all requests are set, and takes the
// handle's pointers to the request's data back afterwards.
std::expected<HttpHead, HttpError> perform(CURL* c, const HttpSettings& settings, const HttpRequest& request,
                                           const HttpSink& sink, const Prepared& prepared, char* error_text) {
  Transfer t;
  t.easy = c;
  t.request = &request;
  t.sink = &sink;
  error_text[0] = '\0';
  // curl's own low-speed check averages over several seconds; this one restarts with every
  // byte that moves. libcurl calls it at least once a second, also while nothing moves.
  const bool watch = settings.read_timeout.count() > 0 || request.stop != nullptr ||
                     request.quit != nullptr || request.deadline.count() > 0 ||
                     request.min_bytes_per_second > 0;
  if (watch) t.read_timeout = settings.read_timeout;
  const bool ok = curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_HTTPHEADER, prepared.headers.get()) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_READDATA, &t) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
                  curl_easy_setopt(c, CURLOPT_NOPROGRESS, watch ? 0L : 1L) == CURLE_OK;
  const CURLcode rc = ok ? curl_easy_perform(c) : CURLE_FAILED_INIT;
  // The handle may be kept: it must not point at what this call frees.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
  if (!ok) return std::unexpected(not_sent("the request cannot be set up"));

  if (rc == CURLE_OK || t.stopped) {
    if (!t.head_done) {
      // A complete answer whose head never ended (should not happen with HTTP).
      if (rc != CURLE_OK)
        return std::unexpected(
            HttpError(HttpFailure::NoAnswer, HttpPhase::Receive, rc, curl_detail(rc, error_text)));
      long code = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
      t.head.status = static_cast<std::uint16_t>(code);
    }
    return std::move(t.head);
  }
  if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT)
    return std::unexpected(
        HttpError(HttpFailure::NotSent, HttpPhase::Refused, rc, curl_detail(rc, error_text)));
  const HttpPhase phase = phase_of(rc, t);
  std::string detail = t.body_error ? *t.body_error : curl_detail(rc, error_text);
  return std::unexpected(
      HttpError(t.head_done ? HttpFailure::BodyBroken : HttpFailure::NoAnswer, phase, rc, std::move(detail)));
}

}  // namespace

std::expected<HttpHead, HttpError> HttpClient::send(const HttpRequest& request, const HttpSink& sink) const {
  auto prepared = prepare(settings_, request);
  if (!prepared) return std::unexpected(prepared.error());
  const auto give_back = [&](CURL* h) { shared_->give_back(h); };
  std::unique_ptr<CURL, decltype(give_back)> easy(shared_->take_handle(), give_back);
  if (!easy) return std::unexpected(not_sent("out of memory"));
  char error_text[CURL_ERROR_SIZE] = {};
  if (!set_handle_options(easy.get(), settings_, shared_->share, error_text) ||
      !set_method_options(easy.get(), request, prepared->has_body))
    return std::unexpected(not_sent("the request cannot be set up"));
  return perform(easy.get(), settings_, request, sink, *prepared, error_text);
}

std::unique_ptr<HttpSession> HttpClient::session() const {
  CURL* c = curl_easy_init();
  if (c == nullptr) return nullptr;
  return std::unique_ptr<HttpSession>(new HttpSession(settings_, c));
}

static_assert(CURL_ERROR_SIZE <= 256, "HttpSession's error buffer");

HttpSession::HttpSession(HttpSettings settings, CURL* easy) : settings_(std::move(settings)), easy_(easy) {}

HttpSession::~HttpSession() { curl_easy_cleanup(easy_); }

std::expected<HttpHead, HttpError> HttpSession::send(const HttpRequest& request, const HttpSink& sink) {
  auto prepared = prepare(settings_, request);
  if (!prepared) return std::unexpected(prepared.error());
  // The options of a request of another kind are set afresh; its kept connection stays.
  std::string kind = request.method + (prepared->has_body ? "+body" : "");
  if (kind != kind_) {
    kind_.clear();
    curl_easy_reset(easy_);
    if (!set_handle_options(easy_, settings_, nullptr, error_text_.data()))
      return std::unexpected(not_sent("the request cannot be set up"));
    kind_ = std::move(kind);
  }
  if (!set_method_options(easy_, request, prepared->has_body)) {
    kind_.clear();
    return std::unexpected(not_sent("the request cannot be set up"));
  }
  return perform(easy_, settings_, request, sink, *prepared, error_text_.data());
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request) const {
  HttpResponse out;
  HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    out.body.append(piece);
    return true;
  };
  auto head = send(request, sink);
  if (!head) return std::unexpected(head.error());
  out.head = std::move(*head);
  return out;
}

}  // namespace lv
