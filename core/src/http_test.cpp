/*
 * Checks what the HTTP client decides before any network traffic: which origins may use plain
 * http, which settings an origin gets, and which requests are turned away unsent. The tests run
 * through tables of cases and name the failing one in the message. No server is needed, because a
 * request that got past the checks would itself fail the test.
 */
#include "http.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

TEST(LocalHttpOrigin, ComparesTheParsedHostExactly) {
  const struct {
    const char* origin;
    bool local;
  } cases[] = {
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:3000/", true},
      {"https://127.0.0.1", false},  // already https: the rule stays on
      {"https://app.loomvault.invalid", false},
      {"http://127.0.0.1.example.com", false},  // a text prefix match would take these
      {"http://localhost.example.com", false},
      {"http://localhost@example.com", false},
      {"http://127.0.0.1@example.com", false},
      {"http://127.0.0.2", false},
      {"http://example.com/http://localhost", false},
      {"localhost", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_http_origin(c.origin), c.local) << c.origin;
    // The same table drives the settings: a local http origin turns https_only off, while an empty
    // origin or one without a scheme leaves it on.
    EXPECT_EQ(http_settings_for_origin(c.origin).https_only, !c.local) << c.origin;
  }
}

TEST(HttpSettings, DefaultsAreTheProgramsClientSettings) {
  const HttpSettings s = http_settings_for_origin("https://app.loomvault.invalid");
  // Spelled out as text, so this line has to change whenever kUserAgent does.
  EXPECT_EQ(s.user_agent, "Loomvault-Desktop/1.1.1");
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(20));
  EXPECT_EQ(s.read_timeout, std::chrono::seconds(120));
  EXPECT_TRUE(s.https_only);
  EXPECT_TRUE(s.ca_pem.empty());
}

HttpRequest request(std::string url, std::vector<HttpHeader> headers = {}, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  return r;
}

TEST(HttpClient, RefusesBeforeSending) {
  auto client = HttpClient::create(HttpSettings{});
  ASSERT_TRUE(client.has_value());
  const struct {
    const char* what;
    HttpRequest request;
  } cases[] = {
      {"bare path", request("/api/import/jobs")},
      {"http with https only", request("http://127.0.0.1:1/x")},
      {"other scheme", request("ftp://127.0.0.1/x")},
      {"scheme without address", request("https://")},
      {"address with a space", request("https://127.0.0.1:1/a b")},
      {"address with a line break", request("https://127.0.0.1:1/x\r\nX-A: b")},
      {"header with line break", request("https://127.0.0.1:1/x", {{"X-A", "a\r\nB: c"}})},
      {"header with DEL", request("https://127.0.0.1:1/x", {{"X-A", "a\x7f"}})},
      {"bad header name", request("https://127.0.0.1:1/x", {{"X A", "a"}})},
      {"unknown method", request("https://127.0.0.1:1/x", {}, "DELETE")},
  };
  for (const auto& c : cases) {
    auto r = (*client)->send(c.request);
    // Ends the test at the first accepted request, because error() may only be read when there is
    // no value.
    ASSERT_FALSE(r.has_value()) << c.what;
    // HttpError converts to its kind for this comparison; the phase is not checked.
    EXPECT_EQ(r.error(), HttpFailure::NotSent) << c.what;
  }
  EXPECT_TRUE(is_valid_header_value("Bearer a\tb-_~"));
}

}  // namespace
}  // namespace lv
