#pragma once
// The client of the service's API: base address and bearer token (each behind its own
// reader-writer lock, in shared holders), the addresses of calls, the authorisation and JSON
// headers, and the judging of every answer into a value or an `ApiError`.
//
// A call is always made in this order:
//   HttpRequest req{.method = "POST", .url = api_url(client, import_job_path(id, "/urls"))};
//   req.body = R"({})"; req.header("Content-Type", "application/json");
//   auto authed = authed_json_headers(client, std::move(req));
//   if (!authed) return std::unexpected(authed.error());
//   auto tickets = send_checked<R>(client, std::move(*authed));
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "http.hpp"
#include "records.hpp"
#include "util/json_strict.hpp"

namespace lv {

// The failure of an API call. What the page is told depends on the kind, code, message and
// status only; `cause` (the HTTP failure behind Offline or Unreadable) is for the log.
struct ApiError {
  enum class Kind {
    SignedOut,   // no token stored (nothing sent), or status 401
    Offline,     // no answer: not sendable, connection, TLS, time-out, refused scheme
    Server,      // any other status outside 200 to 299
    Unreadable,  // a 2xx answer whose body cannot be read or is not the JSON expected
  };
  Kind kind = Kind::Offline;
  std::string code;          // Server only
  std::string message;       // Server only
  std::uint16_t status = 0;  // Server only
  std::string cause;         // for the log; never a token or an address's query

  static ApiError signed_out() { return {Kind::SignedOut, {}, {}, 0, {}}; }
  static ApiError offline(std::string cause = {}) { return {Kind::Offline, {}, {}, 0, std::move(cause)}; }
  static ApiError unreadable(std::string cause = {}) {
    return {Kind::Unreadable, {}, {}, 0, std::move(cause)};
  }
  static ApiError server(std::string code, std::string message, std::uint16_t status) {
    return {Kind::Server, std::move(code), std::move(message), status, {}};
  }

  // One line for the log: "offline: connect: ... (curl 7)", "status 503 (error)", ...
  std::string cause_text() const;

  // Passing trouble that the import pipeline waits out: Offline, or status 429 or 500 and above.
  bool is_transient() const {
    return kind == Kind::Offline || (kind == Kind::Server && (status == 429 || status >= 500));
  }

  // The cause does not take part: two failures the page sees alike are equal.
  bool operator==(const ApiError& o) const {
    return kind == o.kind && code == o.code && message == o.message && status == o.status;
  }
};

inline constexpr std::string_view kDefaultErrorCode = "error";
inline constexpr std::string_view kDefaultErrorMessage = "Something went wrong. Please try again.";

class ApiClient {
 public:
  // `base` is stored without its trailing "/" characters; no token.
  ApiClient(std::shared_ptr<const HttpClient> http, std::string_view base);

  // The HTTP client, for requests without the token (uploads, downloads).
  const HttpClient& http() const { return *http_; }
  const std::shared_ptr<const HttpClient>& http_handle() const { return http_; }

  std::string base() const;
  std::optional<std::string> token() const;
  // Every token stored in this client since it was made, the current one included, each once,
  // in the order first stored (for taking them out of texts that leave the program).
  std::vector<std::string> tokens_held() const;

 private:
  friend void store_api_setting(const ApiClient& client, std::optional<std::string> token,
                                std::optional<std::string> base);

  template <class T>
  struct Guarded {
    mutable std::shared_mutex lock;
    T value;
  };

  std::shared_ptr<const HttpClient> http_;
  std::shared_ptr<Guarded<std::string>> base_;
  std::shared_ptr<Guarded<std::optional<std::string>>> token_;
  std::shared_ptr<Guarded<std::vector<std::string>>> held_;
};

// `text` without any trailing "/".
std::string strip_trailing_slashes(std::string_view text);

// The base followed directly by `path` (which begins with "/").
std::string api_url(const ApiClient& client, std::string_view path);

// Adds "Authorization: Bearer <token>" (sensitive) and "accept: application/json". With no token
// stored: `SignedOut`, and the request is dropped unsent.
std::expected<HttpRequest, ApiError> authed_json_headers(const ApiClient& client, HttpRequest request);

// Replaces the token; then, when a base is given, stores it without trailing "/". No two of its
// locks are held together.
void store_api_setting(const ApiClient& client, std::optional<std::string> token,
                       std::optional<std::string> base);

// A value from the service as one path segment: letters, digits, "_" and "-" stay, every other
// byte is percent-encoded, so the value can never change which path or host a call goes to.
std::string path_segment(std::string_view value);

// "/api/import/jobs/<server job id><tail>", the id as one path segment; `tail` is "", "/urls",
// "/complete" or "/retry".
std::string import_job_path(std::string_view server_job_id, std::string_view tail = {});

// Sends the request and judges the answer: no answer -> Offline; 401 -> SignedOut (body not
// read); 2xx -> the whole body (a body that breaks off -> Unreadable); any other status -> Server
// with the code and message of the body's `ErrBody`, or the defaults.
std::expected<std::string, ApiError> send_checked_body(const ApiClient& client, const HttpRequest& request);

// The answer as a plain JSON value (T = nlohmann::json) or as a record with a `json::read_value`
// reader: white space may surround the value, nothing else may follow it, and an empty body is
// no JSON value; any failure to read it is `Unreadable`.
template <class T>
std::expected<T, ApiError> parse_checked(std::string_view body) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    auto v = json::parse_strict(body);
    if (!v) return std::unexpected(ApiError::unreadable());
    return json::to_plain(*v);
  } else {
    auto r = json::read_record<T>(body);
    if (!r) return std::unexpected(ApiError::unreadable());
    return std::move(*r);
  }
}

template <class T>
std::expected<T, ApiError> send_checked(const ApiClient& client, const HttpRequest& request) {
  auto body = send_checked_body(client, request);
  if (!body) return std::unexpected(body.error());
  return parse_checked<T>(*body);
}

// One call of the API in the usual order: `api_url` of the path, the request with its body
// (sent with `content_type`), `authed_json_headers`, `send_checked`. GET when there is no body.
template <class T>
std::expected<T, ApiError> call_api(const ApiClient& client, std::string_view path,
                                    std::optional<std::string> body = std::nullopt,
                                    std::string_view content_type = "application/json") {
  HttpRequest request;
  request.method = body ? "POST" : "GET";
  request.url = api_url(client, path);
  if (body) {
    request.body = std::move(body);
    request.header("Content-Type", std::string(content_type));
  }
  auto authed = authed_json_headers(client, std::move(request));
  if (!authed) return std::unexpected(authed.error());
  return send_checked<T>(client, *authed);
}

}  // namespace lv
