// The listing of the designs chosen for a drive against the substitute service: paging with the
// cursor, the data key, and how a failed or endless listing ends.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"
#include "usb/listing.hpp"
#include "util/base64.hpp"

namespace lv {
namespace {

using test::Endpoint;
using test::Fault;

// Fixture with five designs, id0 to id4, in the substitute service and a client that already holds
// a token. The constructor body runs after the member initializers, so the service and the client
// are ready when it stores the token and adds the designs.
class UsbListingTest : public ::testing::Test {
 protected:
  UsbListingTest() {
    store_api_setting(client, std::string("test-token"), service.https_url());
    // Content grows by one byte per design, from 10 to 14, so a size identifies its design: id1
    // has 11 bytes.
    for (int i = 0; i < 5; ++i)
      service.add_design({.file_id = "id" + std::to_string(i),
                          .name = "d" + std::to_string(i) + ".pes",
                          .designer = "Ann",
                          .project = "P",
                          .folder = "F",
                          .content = std::string(10 + i, 'x'),
                          .collections = {}});
  }

  // Parses the recorded request bodies in the order they were sent; a body that is not JSON throws
  // and fails the test.
  std::vector<nlohmann::json> bodies() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : service.requests(Endpoint::UsbFiles)) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  // Builds a reply by plain concatenation without escaping, so the key and cursor must need none
  // and items must already be JSON text. An absent next leaves the member out, while an empty
  // string writes "next":"", which is a different case for the fetch.
  static std::string page(std::string_view key, std::optional<std::string> next, std::string items = "[]") {
    std::string body = R"({"dataKey":")" + std::string(key) + R"(","items":)" + items;
    if (next) body += R"(,"next":")" + *next + "\"";
    return body + "}";
  }

  static std::shared_ptr<HttpClient> make_http(const test::FakeService& s) {
    HttpSettings settings;
    settings.ca_pem = s.ca_pem();
    return *HttpClient::create(settings);
  }

  // Declaration order matters: http takes its CA certificate from service, and client takes both,
  // so each must be initialized before the next.
  test::FakeService service;
  std::shared_ptr<HttpClient> http = make_http(service);
  ApiClient client{http, service.https_url()};
};

TEST(UsbSelection, ValidSelections) {
  // Presence of a known member counts, not its value, so a null "all" passes. Names are
  // case-sensitive, and "after" is refused because the fetch adds that member itself while paging.
  const std::pair<const char*, bool> cases[] = {
      {R"({})", false},
      {R"({"all":true})", true},
      {R"({"all":null})", true},
      {R"({"fileIds":["a"],"projectIds":[]})", true},
      {R"({"fileIds":["a"],"after":"c2"})", false},
      {R"({"FileIds":["a"]})", false},
      {R"(["all"])", false},
      {R"(null)", false},
      {R"("all")", false},
  };
  for (auto [text, ok] : cases) EXPECT_EQ(is_valid_selection(Selection::parse(text)), ok) << text;
}

TEST(UsbSelection, SameJsonValue) {
  const auto same = [](const char* a, const char* b) {
    return same_json_value(Selection::parse(a), Selection::parse(b));
  };
  EXPECT_TRUE(same(R"({"fileIds":["a","b"],"all":false})", R"({"all":false,"fileIds":["a","b"]})"));
  // Member order in an object is ignored, but order in an array is significant.
  EXPECT_FALSE(same(R"({"fileIds":["a","b"]})", R"({"fileIds":["b","a"]})"));
  // The library's own == treats 1 and 1.0 as equal, so this expects a stricter comparison than
  // that operator gives.
  EXPECT_FALSE(same(R"({"fileIds":[1]})", R"({"fileIds":[1.0]})"));
  EXPECT_TRUE(same(R"({"fileIds":[-1, 2]})", R"({"fileIds":[-1, 2]})"));
  EXPECT_FALSE(same(R"({"all":true})", R"({"all":true,"fileIds":[]})"));
}

TEST_F(UsbListingTest, OnePageIsOneRequestWithTheSelectionAsBody) {
  const Selection selection = Selection::parse(R"({"fileIds":["id3","id1"]})");
  auto listing = fetch_usb_page(client, selection);
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->items.size(), 2u);
  // Items arrive in the service's order, not the selection's: id3 was asked for first, yet id1
  // leads.
  EXPECT_EQ(listing->items[0].file_id, "id1");
  EXPECT_EQ(listing->items[0].size, 11u);
  EXPECT_EQ(std::string(listing->data_key.begin(), listing->data_key.end()), service.usb_data_key());
  const auto sent = service.requests(Endpoint::UsbFiles);
  ASSERT_EQ(sent.size(), 1u);
  // The first request carries the selection unchanged, with no cursor added.
  EXPECT_EQ(sent[0].body, R"({"fileIds":["id3","id1"]})");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer test-token");
}

TEST_F(UsbListingTest, PagesFollowTheCursor) {
  service.set_usb_page_size(2);
  auto listing = fetch_usb_page(client, Selection::parse(R"({"all":true})"));
  ASSERT_TRUE(listing);
  ASSERT_EQ(listing->items.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(listing->items[i].file_id, "id" + std::to_string(i));
  const auto sent = bodies();
  // Five designs at two per page arrive as 2, 2 and 1, hence three requests with the cursors c2
  // and c4 between them.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_FALSE(sent[0].contains("after"));
  EXPECT_EQ(sent[1]["after"], "c2");
  EXPECT_EQ(sent[2]["after"], "c4");
  // The selection is sent again with every page, beside the cursor.
  EXPECT_EQ(sent[2]["all"], true);
}

TEST_F(UsbListingTest, EmptyPagesAndEmptyCursorGoOnAndTheLastKeyWins) {
  // Keys of different content and length show which page's key was kept.
  const std::string key_a = base64::encode(std::string(32, 'a'));
  const std::string key_b = base64::encode(std::string(31, 'b'));
  // Only a missing next ends the listing. Neither an empty item list nor an empty cursor does, so
  // the first reply must lead to a request with "after" set to "".
  service.script(Endpoint::UsbFiles,
                 {Fault::reply(200, page(key_a, "")), Fault::reply(200, page(key_a, "k2")),
                  Fault::reply(200, page(key_b, std::nullopt))});
  auto listing = fetch_usb_page(client, Selection::parse(R"({"all":true})"));
  ASSERT_TRUE(listing);
  EXPECT_TRUE(listing->items.empty());
  EXPECT_EQ(listing->data_key, std::vector<std::uint8_t>(31, 'b'));
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["after"], "");
  EXPECT_EQ(sent[2]["after"], "k2");
}

TEST_F(UsbListingTest, FailuresEndTheFetch) {
  const std::string good_key = base64::encode(std::string(32, 'k'));
  struct Case {
    const char* what;
    // Replies served in order, one per request; with an empty script the service answers from its
    // own five designs.
    std::vector<std::optional<Fault>> script;
    ListingLimits limits;
    ApiError::Kind expected;
  };
  // Key cases: 32 bytes encode to 44 characters ending in one "=", so cutting to 43 removes just
  // the padding, and a good key on the first page does not make up for a bad one later. The
  // cursors x, y, x repeat without being adjacent, so comparing only with the previous cursor
  // would miss the loop. With max_pages at 2, the second page still names a next one, which breaks
  // the bound; five stored designs likewise exceed max_items at 4.
  const std::vector<Case> cases{
      {"401 on the second page",
       {Fault::reply(200, page(good_key, "c1")), Fault::with_status(401)},
       {},
       ApiError::Kind::SignedOut},
      {"key without its padding",
       {Fault::reply(200, page(good_key.substr(0, 43), std::nullopt))},
       {},
       ApiError::Kind::Unreadable},
      {"key with a foreign character",
       {Fault::reply(200, page("*" + good_key.substr(1), std::nullopt))},
       {},
       ApiError::Kind::Unreadable},
      {"bad key on a later page",
       {Fault::reply(200, page(good_key, "c1")), Fault::reply(200, page("Zh==", std::nullopt))},
       {},
       ApiError::Kind::Unreadable},
      {"not a page", {Fault::reply(200, R"({"items":[]})")}, {}, ApiError::Kind::Unreadable},
      {"a cursor that repeats",
       {Fault::reply(200, page(good_key, "x")), Fault::reply(200, page(good_key, "y")),
        Fault::reply(200, page(good_key, "x"))},
       {},
       ApiError::Kind::Unreadable},
      {"more pages than the bound",
       {Fault::reply(200, page(good_key, "1")), Fault::reply(200, page(good_key, "2")),
        Fault::reply(200, page(good_key, "3"))},
       {.max_pages = 2},
       ApiError::Kind::Unreadable},
      {"more items than the bound", {}, {.max_items = 4}, ApiError::Kind::Unreadable},
      {"more bytes than the bound", {}, {.max_body_bytes = 100}, ApiError::Kind::Unreadable},
  };
  for (const Case& c : cases) {
    // A fetch may stop before using its whole script, so leftover replies are dropped before they
    // can reach the next case.
    service.clear_faults();
    service.script(Endpoint::UsbFiles, c.script);
    auto listing = fetch_usb_page(client, Selection::parse(R"({"all":true})"), c.limits);
    // Must be an assertion that stops the test, since error() below is only meaningful when the
    // fetch failed.
    ASSERT_FALSE(listing) << c.what;
    EXPECT_EQ(listing.error().kind, c.expected) << c.what;
  }
}

TEST_F(UsbListingTest, SignedOutWithoutTokenSendsNothing) {
  // Shares the connection and address with the fixture's client and lacks only the token, which
  // was stored for that other client.
  ApiClient anonymous(http, service.https_url());
  auto listing = fetch_usb_page(anonymous, Selection::parse(R"({"all":true})"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().kind, ApiError::Kind::SignedOut);
  // No recorded request shows that the error arose locally, unlike the 401 case, where the
  // service's answer causes the same kind.
  EXPECT_TRUE(service.requests(Endpoint::UsbFiles).empty());
}

}  // namespace
}  // namespace lv
