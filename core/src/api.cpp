/*
 * Holds the service's base address and bearer token, builds addresses and headers from them, and
 * turns each answer into a body or an ApiError. Copies of a client point at the same holders, so a
 * setting stored through one is seen through the others. A call takes its address from api_url,
 * passes authed_json_headers, which needs a stored token, and ends in send_checked_body. The
 * getters for guarded values return copies made under a shared lock, so a caller can keep the
 * result after a later store.
 */
#include "api.hpp"

#include <algorithm>
#include <mutex>

#include "util/text.hpp"

namespace lv {

ApiClient::ApiClient(std::shared_ptr<const HttpClient> http, std::string_view base)
    : http_(std::move(http)),
      base_(std::make_shared<Guarded<std::string>>()),
      token_(std::make_shared<Guarded<std::optional<std::string>>>()),
      held_(std::make_shared<Guarded<std::vector<std::string>>>()) {
  // No lock is needed: the holder was made just above and no other thread can reach it yet.
  base_->value = strip_trailing_slashes(base);
}

std::string ApiClient::base() const {
  std::shared_lock lock(base_->lock);
  return base_->value;
}

std::optional<std::string> ApiClient::token() const {
  std::shared_lock lock(token_->lock);
  return token_->value;
}

std::vector<std::string> ApiClient::tokens_held() const {
  std::shared_lock lock(held_->lock);
  return held_->value;
}

std::string ApiError::cause_text() const {
  switch (kind) {
    case Kind::SignedOut:
      return "signed out";
    case Kind::Offline:
      return cause.empty() ? "offline" : "offline: " + cause;
    case Kind::Server:
      return "status " + std::to_string(status) + " (" + code + ")";
    case Kind::Unreadable:
      return cause.empty() ? "unreadable answer" : "unreadable answer: " + cause;
  }
  // Reached only when kind holds a value outside its enumerators, since each case above returns.
  return "offline";
}

std::string strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::string api_url(const ApiClient& client, std::string_view path) {
  std::string url = client.base();
  url.append(path);
  return url;
}

std::expected<HttpRequest, ApiError> authed_json_headers(const ApiClient& client, HttpRequest request) {
  std::optional<std::string> token = client.token();
  if (!token) return std::unexpected(ApiError::signed_out());
  // A token that cannot stand in a header value makes the request unusable: the client refuses
  // to send it and the call ends as Offline.
  request.header("Authorization", "Bearer " + *token, /*sensitive=*/true);
  request.header("accept", "application/json");
  return request;
}

void store_api_setting(const ApiClient& client, std::optional<std::string> token,
                       std::optional<std::string> base) {
  if (token) {
    // The held list is updated before the token becomes current, so a thread that has seen a token
    // through token() also finds it in a later tokens_held().
    std::unique_lock lock(client.held_->lock);
    auto& held = client.held_->value;
    if (std::find(held.begin(), held.end(), *token) == held.end()) held.push_back(*token);
  }
  {
    std::unique_lock lock(client.token_->lock);
    // A nullopt clears the token here, while the held list keeps the earlier ones.
    client.token_->value = std::move(token);
  }
  if (base) {
    std::unique_lock lock(client.base_->lock);
    client.base_->value = strip_trailing_slashes(*base);
  }
}

std::string path_segment(std::string_view value) {
  return percent::encode(value, [](unsigned char c) { return !ascii::is_word_char(static_cast<char>(c)); });
}

std::string import_job_path(std::string_view server_job_id, std::string_view tail) {
  std::string path = "/api/import/jobs/";
  path += path_segment(server_job_id);
  // The tail goes in unencoded because its slash must stay a separator.
  path += tail;
  return path;
}

std::expected<std::string, ApiError> send_checked_body(const ApiClient& client, const HttpRequest& request) {
  std::string body;
  std::uint16_t status = 0;
  HttpSink sink;
  sink.on_head = [&](const HttpHead& head) {
    status = head.status;
    return status != 401;  // the body of a 401 is not read
  };
  sink.on_body = [&](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto head = client.http().send(request, sink);
  // BodyBroken goes on to the status checks, because a head may have arrived before the body
  // failed.
  if (!head && head.error() != HttpFailure::BodyBroken)
    return std::unexpected(ApiError::offline(head.error().cause()));
  const bool body_read = head.has_value();
  // Tested before the body's outcome, so a 401 is SignedOut whether or not send reports its unread
  // body as broken.
  if (status == 401) return std::unexpected(ApiError::signed_out());
  if (status >= 200 && status <= 299) {
    if (!body_read) return std::unexpected(ApiError::unreadable(head.error().cause()));
    return body;
  }
  std::string code(kDefaultErrorCode);
  std::string message(kDefaultErrorMessage);
  // A broken body is not parsed and leaves both defaults. The fields are replaced one by one, so a
  // body with only a message keeps the code "error".
  if (body_read) {
    if (auto err = read_err_body(body)) {
      if (err->error) code = std::move(*err->error);
      if (err->message) message = std::move(*err->message);
    }
  }
  return std::unexpected(ApiError::server(std::move(code), std::move(message), status));
}

}  // namespace lv
