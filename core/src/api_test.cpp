/*
 * Checks path encoding, stored settings, request headers and the sorting of failures on clients
 * that send nothing. Settings are changed through store_api_setting and read back through the
 * getters or a built address.
 */
#include "api.hpp"

#include <gtest/gtest.h>

namespace lv {
namespace {

ApiClient make_client(std::string_view base) { return ApiClient(*HttpClient::create(HttpSettings{}), base); }

TEST(PathSegment, KeepsIdCharactersAndEncodesEverythingElse) {
  EXPECT_EQ(path_segment("job-01_Ab"), "job-01_Ab");
  // Dots are encoded as well, so ".." cannot act as a step to the parent folder.
  EXPECT_EQ(path_segment("../a b/?#%@:"), "%2E%2E%2Fa%20b%2F%3F%23%25%40%3A");
  // One two-byte UTF-8 letter gives two escapes, as encoding works on bytes.
  EXPECT_EQ(path_segment("\xc3\xa9"), "%C3%A9");
  // The slash inside the id becomes %2F, while the one that begins the tail stays.
  EXPECT_EQ(import_job_path("j/1", "/urls"), "/api/import/jobs/j%2F1/urls");
  EXPECT_EQ(import_job_path("j1"), "/api/import/jobs/j1");
}

TEST(ApiClient, SettingsReplaceTokenAndBaseWithoutTrailingSlashes) {
  ApiClient c = make_client("https://app.example///");
  EXPECT_EQ(api_url(c, "/api/x"), "https://app.example/api/x");
  EXPECT_FALSE(c.token().has_value());

  store_api_setting(c, std::string("t1"), std::nullopt);  // no base: the base stays
  EXPECT_EQ(c.token(), "t1");
  EXPECT_EQ(c.base(), "https://app.example");

  store_api_setting(c, std::string("t2"), std::string("https://api.example/v/"));
  // Only the slash at the end of the base goes; its "/v" part stays in front of the path.
  EXPECT_EQ(api_url(c, "/api/x"), "https://api.example/v/api/x");

  // Copies share the stored values.
  ApiClient copy = c;
  // A null token clears the stored one, and the original client must see that too.
  store_api_setting(copy, std::nullopt, std::nullopt);
  EXPECT_FALSE(c.token().has_value());
}

TEST(ApiClient, AuthedHeadersNeedAToken) {
  ApiClient c = make_client("https://app.example");
  auto none = authed_json_headers(c, HttpRequest{});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), ApiError::signed_out());

  store_api_setting(c, std::string("tok"), std::nullopt);
  auto r = authed_json_headers(c, HttpRequest{});
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->headers.size(), 2u);
  EXPECT_EQ(r->headers[0].name, "Authorization");
  EXPECT_EQ(r->headers[0].value, "Bearer tok");
  EXPECT_TRUE(r->headers[0].sensitive);
  EXPECT_EQ(r->headers[1].name, "accept");
  EXPECT_EQ(r->headers[1].value, "application/json");
}

TEST(ApiError, TransientFailures) {
  EXPECT_TRUE(ApiError::offline().is_transient());
  EXPECT_TRUE(ApiError::server("e", "m", 429).is_transient());
  EXPECT_TRUE(ApiError::server("e", "m", 500).is_transient());
  EXPECT_TRUE(ApiError::server("e", "m", 503).is_transient());
  EXPECT_FALSE(ApiError::server("e", "m", 404).is_transient());
  // 499 and 500 lie on either side of the limit; 429 is the one status below it that counts as
  // passing.
  EXPECT_FALSE(ApiError::server("e", "m", 499).is_transient());
  EXPECT_FALSE(ApiError::signed_out().is_transient());
  EXPECT_FALSE(ApiError::unreadable().is_transient());
}

}  // namespace
}  // namespace lv
