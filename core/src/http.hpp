#pragma once
// The one HTTP client of the program: API calls, uploads to pre-signed addresses and downloads of
// designs all go through it, with the same settings (user agent, time-outs, HTTPS only, trust).
// It adds no header of its own beyond Host, User-Agent and Content-Length: curl's default
// `Accept:`, `Expect:` and form Content-Type are removed. Redirects are never followed.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "version.hpp"

namespace lv {

struct HttpSettings {
  // Sent with every request; empty: none.
  std::string user_agent{kUserAgent};
  // Setting up a connection, TLS handshake included; 0: the library's default.
  std::chrono::seconds connect_timeout{20};
  // The longest wait for the answer or for the next piece of its body (restarts with every piece
  // received); 0: no limit. There is no limit for the request as a whole.
  std::chrono::milliseconds read_timeout{120'000};
  // Refuse, before sending, every address whose scheme is not https.
  bool https_only = true;
  // Certificate authorities (PEM) to trust instead of the system's store; empty: the system's.
  // Peer and host name are always verified.
  std::string ca_pem;
};

// True when `origin` is a plain-http origin on this machine: scheme http and host exactly
// 127.0.0.1 or localhost (the parsed host, not a text prefix).
bool is_local_http_origin(std::string_view origin);

// The client settings for a web-app origin: HTTPS only unless the origin is a local http origin.
HttpSettings http_settings_for_origin(std::string_view origin);

struct HttpHeader {
  std::string name;
  std::string value;
  bool sensitive = false;  // never shown in diagnostics (the client writes none)
};

// A streamed request body: fills the buffer and returns the number of bytes written (0 at the
// end), or a failure text, which fails the request.
using BodySource = std::function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<HttpHeader> headers;
  // A body sent from memory with its Content-Length (POST and PUT; an empty text sends
  // Content-Length 0).
  std::optional<std::string> body;
  // Or a streamed body of exactly `body_length` bytes, sent with that Content-Length.
  BodySource body_source;
  std::uint64_t body_length = 0;
  // When given: setting the flag abandons the transfer within about a second (it then fails
  // with the phase Stopped).
  const std::atomic<bool>* stop = nullptr;
  // When given: a second flag that abandons the transfer the same way (the program's quit, for
  // work that has a stop flag of its own).
  const std::atomic<bool>* quit = nullptr;
  // When given: the whole exchange, from the start of the request to the end of the answer, must
  // end within this time; otherwise it fails with the phase Deadline.
  std::chrono::milliseconds deadline{0};
  // When given: a transfer that moves (sends and receives) fewer than `min_bytes_per_second`
  // bytes a second over any stretch of `slow_window` fails with the phase TooSlow.
  std::uint64_t min_bytes_per_second = 0;
  std::chrono::milliseconds slow_window{0};

  HttpRequest& header(std::string name, std::string value, bool sensitive = false) {
    headers.push_back({std::move(name), std::move(value), sensitive});
    return *this;
  }
};

// The status and headers of the final answer.
struct HttpHead {
  std::uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed

  // The value of the first header named `name` (ASCII case ignored), or nullopt.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailure {
  NotSent,     // refused before anything was sent: address, scheme or header value
  NoAnswer,    // no head of an answer arrived: connection, TLS, time-out, broken request body
  BodyBroken,  // the head arrived, then the body broke off or stalled past the read time-out
};

// Where a request that failed got to.
enum class HttpPhase { None, Refused, Connect, Tls, Send, Receive, Timeout, Stopped, Deadline, TooSlow };

// "none", "refused", "connect", "tls", "send", "receive", "time-out", "stopped", "deadline",
// "too slow".
std::string_view http_phase_name(HttpPhase phase);

// A failure with its cause, for the log. It converts to and from `HttpFailure`, so callers
// compare and switch on the kind as before.
struct HttpError {
  HttpFailure kind = HttpFailure::NoAnswer;
  HttpPhase phase = HttpPhase::None;
  int curl_code = 0;   // libcurl's code, 0 when libcurl was not asked
  std::string detail;  // libcurl's error text, or the failure of the request body

  HttpError(HttpFailure k = HttpFailure::NoAnswer) : kind(k) {}  // NOLINT: converts on purpose
  HttpError(HttpFailure k, HttpPhase p, int code, std::string text)
      : kind(k), phase(p), curl_code(code), detail(std::move(text)) {}
  operator HttpFailure() const { return kind; }  // NOLINT: converts on purpose

  // "connect: Failed to connect to 127.0.0.1 port 9 (curl 7)"; never an address's query.
  std::string cause() const;
};

// What the caller does with an answer as it arrives.
struct HttpSink {
  // Once, with the head; false stops the transfer without reading the body.
  std::function<bool(const HttpHead&)> on_head;
  // Every piece of the body, in order; false stops the transfer.
  std::function<bool(std::string_view)> on_body;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

class HttpSession;

class HttpClient {
 public:
  // Builds a client with its own connection pool; fails only when libcurl cannot be set up.
  static std::expected<std::shared_ptr<HttpClient>, std::string> create(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const HttpSettings& settings() const { return settings_; }

  // Sends the request and hands the answer to `sink` as it arrives. Returns the head once the
  // answer ended, also when a callback of the sink stopped it early. Safe from many threads.
  std::expected<HttpHead, HttpError> send(const HttpRequest& request, const HttpSink& sink = {}) const;

  // Sends the request and reads the whole body.
  std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request) const;

  // A sender for one thread's requests one after another, with the client's settings; null when
  // libcurl has no memory for it.
  std::unique_ptr<HttpSession> session() const;

 private:
  struct Shared;
  HttpClient(HttpSettings settings, std::unique_ptr<Shared> shared);

  HttpSettings settings_;
  std::unique_ptr<Shared> shared_;
};

// Requests sent one after another from one thread (an upload thread's): the same checks, settings
// and answers as HttpClient::send, on a handle of its own that is set up once and keeps its own
// connection open, so a request shares no lock with other threads and sets up only what differs.
// Not for use from two threads at once.
class HttpSession {
 public:
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  std::expected<HttpHead, HttpError> send(const HttpRequest& request, const HttpSink& sink = {});

 private:
  friend class HttpClient;
  HttpSession(HttpSettings settings, void* easy);

  HttpSettings settings_;
  void* easy_;        // CURL
  std::string kind_;  // method and kind of body the handle is set up for; empty: none yet
  std::array<char, 256> error_text_{};
};

// A header value that can be sent: no control character other than tab, no DEL.
bool is_valid_header_value(std::string_view value);

}  // namespace lv
