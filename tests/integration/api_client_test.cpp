// The API client against the substitute service: how every kind of answer is judged, which
// headers go out, and the HTTP client's own rules (HTTPS only, no redirects, time-outs).
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "api.hpp"
#include "fake_service.hpp"
#include "lve1_objects.hpp"
#include "util/sha256.hpp"

namespace lv {
namespace {

using test::Endpoint;
using test::FakeService;
using test::Fault;

constexpr const char* kToken = "test-token";

// Gives each test its own substitute service and a client that trusts that service's certificate
// authority, so request logs and scripted faults do not carry over from one test to the next.
class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest() {
    HttpSettings s;
    s.ca_pem = service.ca_pem();
    s.read_timeout = std::chrono::milliseconds(300);  // short, so stalls end quickly
    http = *HttpClient::create(s);
  }

  // The origin uses the reserved ".invalid" domain, which never resolves. A request that reaches
  // the service therefore proves that the stored base was used and not the origin.
  ApiClient signed_in(std::string base) {
    ApiClient c(http, "https://origin.invalid");
    store_api_setting(c, std::string(kToken), std::move(base));
    return c;
  }

  static HttpRequest post_json(std::string url, std::string body) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.header("Content-Type", "application/json");
    return r;
  }

  // Takes the same two steps for every answer type: add the token and JSON headers, then send and
  // judge the reply. If the headers cannot be made, for example without a token, the error returns
  // before anything is sent.
  template <class T>
  std::expected<T, ApiError> call(const ApiClient& c, HttpRequest r) {
    auto authed = authed_json_headers(c, std::move(r));
    if (!authed) return std::unexpected(authed.error());
    return send_checked<T>(c, *authed);
  }

  // Registers a job of the given files and returns the answer.
  JobCreated create_job(const ApiClient& c, const std::vector<std::pair<std::string, std::string>>& files) {
    // The body is one JSON object per line: first the job itself, then one line for each file,
    // each ended by a newline.
    std::string manifest = R"({"clientJobId":"lv_1","rootName":"Designs"})"
                           "\n";
    // Hash and size are taken from the content given, so the service can compare a later upload
    // with them. The content "abc" is announced with size 3.
    for (const auto& [name, content] : files)
      manifest += nlohmann::json{{"relPath", name}, {"sha256", sha256_hex(content)}, {"size", content.size()}}
                      .dump() +
                  "\n";
    HttpRequest r;
    r.method = "POST";
    r.url = api_url(c, "/api/import/jobs");
    r.body = manifest;
    r.header("Content-Type", "application/x-ndjson");
    auto value = call<nlohmann::json>(c, std::move(r));
    EXPECT_TRUE(value.has_value()) << (value ? std::string() : value.error().cause_text());
    // A failed expectation does not leave this function, because the fatal form needs a void
    // return type. Empty JSON stands in for a missing answer so that the helper can finish and the
    // calling test reports the failure.
    auto reply = read_create_job_reply(value.value_or(nlohmann::json{}));
    EXPECT_TRUE(reply.has_value());
    // An unreadable reply becomes an empty job. A reply that was read but is of another kind makes
    // std::get throw, which ends the test.
    return std::get<JobCreated>(reply.value_or(CreateJobReply{JobCreated{}}));
  }

  // Declared before the client, so it exists when the constructor asks for its certificate, and it
  // is destroyed after the fixture has let go of the client.
  FakeService service;
  std::shared_ptr<HttpClient> http;
};

TEST_F(ApiClientTest, WithoutTokenNothingIsSent) {
  // No setting is stored, so there is no token, but the origin is the real service. A request sent
  // by mistake would therefore arrive and show in the log.
  ApiClient c(http, service.https_url());
  auto r = call<nlohmann::json>(c, post_json(api_url(c, import_job_path("job-0001", "/retry")), "{}"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::signed_out());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiClientTest, BaseIsStoredWithoutTrailingSlashes) {
  ApiClient c(http, service.https_url() + "//");
  EXPECT_EQ(api_url(c, "/api/import/jobs"), service.https_url() + "/api/import/jobs");
  // Storing a base cleans it just as the constructor does. The registration below then shows that
  // the target reaches the service with a single slash.
  store_api_setting(c, std::string(kToken), service.https_url() + "///");
  EXPECT_EQ(c.base(), service.https_url());
  const JobCreated job = create_job(c, {{"a.pes", "abc"}});
  EXPECT_EQ(job.job_id, "job-0001");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].target, "/api/import/jobs");
}

TEST_F(ApiClientTest, ApiCallsCarryExactlyTheNamedHeaders) {
  ApiClient c = signed_in(service.https_url());
  const JobCreated job = create_job(c, {{"a.pes", "abc"}});
  HttpRequest get;
  get.url = api_url(c, import_job_path(job.job_id));
  ASSERT_TRUE(call<JobStatus>(c, get).has_value());
  ASSERT_TRUE(call<R>(c, post_json(api_url(c, import_job_path(job.job_id, "/urls")), "{}")).has_value());

  const auto log = service.requests();
  // The registration, the status call and the ticket call, in that order; the indexes below rely
  // on it.
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.header("Authorization"), "Bearer test-token");
    // libcurl sends an Accept header of its own unless it is given one, so the count shows that
    // the named value replaced it instead of joining it.
    EXPECT_EQ(r.header_count("accept"), 1u);
    EXPECT_EQ(r.header("accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Loomvault-Desktop/1.1.1");
    // libcurl may add this header to larger request bodies and then wait for an interim answer.
    EXPECT_EQ(r.header_count("Expect"), 0u);
  }
  EXPECT_EQ(log[0].header("Content-Type"), "application/x-ndjson");
  EXPECT_EQ(log[1].header_count("Content-Type"), 0u);
  EXPECT_EQ(log[1].method, "GET");
  EXPECT_EQ(log[2].header("Content-Type"), "application/json");
  EXPECT_EQ(log[2].body, "{}");
}

// One row of the table: what the service does, which call meets it, the error expected and how
// many requests the service must see.
struct StatusCase {
  const char* name;
  Fault fault;
  bool status_call;  // the job-status call (a record) instead of retry (a plain value)
  ApiError expected;
  // A connection from the pool that closes without an answer is tried once more on a fresh one.
  std::size_t requests = 1;
};

class StatusTable : public ApiClientTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, JudgesTheAnswer) {
  const StatusCase& p = GetParam();
  ApiClient c = signed_in(service.https_url());
  // The registration runs before any fault is scripted. It also leaves an open connection in the
  // pool, which the call under test can pick up.
  const JobCreated job = create_job(c, {{"a.pes", "abc"}});
  const Endpoint e = p.status_call ? Endpoint::JobStatus : Endpoint::Retry;
  // The fault is repeated for each expected request. With only one, the second attempt of the
  // "dropped" row would get a normal answer and no error would be left to check.
  service.script(e, std::vector<std::optional<Fault>>(p.requests, p.fault));
  std::optional<ApiError> error;
  if (p.status_call) {
    HttpRequest get;
    get.url = api_url(c, import_job_path(job.job_id));
    auto r = call<JobStatus>(c, get);
    if (!r) error = r.error();
  } else {
    auto r = call<nlohmann::json>(c, post_json(api_url(c, import_job_path(job.job_id, "/retry")), ""));
    // A call that succeeds leaves the error empty, and the assertion below then fails the row.
    if (!r) error = r.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(*error, p.expected);
  // The exact count also shows that nothing else is retried: a time-out without any answer is
  // offline as well, but after a single request.
  EXPECT_EQ(service.requests(e).size(), p.requests);
}

const std::string kDefaultCode(kDefaultErrorCode);
const std::string kDefaultMessage(kDefaultErrorMessage);

// A 401 means signed out whatever its body says. For other failures a null "error" gets the
// default code while the message is kept ("Later."), but a number there, or text after the JSON,
// discards the whole body, so "Slow down." is lost. A 200 or 204 that does not hold exactly the
// expected JSON is unreadable, as is a body that stalls or breaks off. Only a missing answer
// counts as offline.
INSTANTIATE_TEST_SUITE_P(
    Answers, StatusTable,
    ::testing::Values(
        StatusCase{"unauthorized_with_body", Fault::with_status(401, R"({"error":"x","message":"y"})"), false,
                   ApiError::signed_out()},
        StatusCase{"html_500", Fault::reply(500, "<html><body>Oops</body></html>", "text/html"), false,
                   ApiError::server(kDefaultCode, kDefaultMessage, 500)},
        StatusCase{"error_null_message", Fault::with_status(503, R"({"error":null,"message":"Later."})"),
                   false, ApiError::server(kDefaultCode, "Later.", 503)},
        StatusCase{"error_number", Fault::with_status(429, R"({"error":5,"message":"Slow down."})"), false,
                   ApiError::server(kDefaultCode, kDefaultMessage, 429)},
        StatusCase{"error_and_message", Fault::with_status(403, R"({"error":"forbidden","message":"No."})"),
                   false, ApiError::server("forbidden", "No.", 403)},
        StatusCase{"error_trailing_data", Fault::with_status(400, R"({"error":"bad"} x)"), false,
                   ApiError::server(kDefaultCode, kDefaultMessage, 400)},
        StatusCase{"ok_empty_body", Fault::reply(200, ""), false, ApiError::unreadable()},
        StatusCase{"no_content", Fault::reply(204, ""), false, ApiError::unreadable()},
        StatusCase{"ok_trailing_data", Fault::reply(200, "{} {}"), false, ApiError::unreadable()},
        StatusCase{"ok_malformed", Fault::malformed_json(), false, ApiError::unreadable()},
        StatusCase{"ok_wrong_record", Fault::reply(200, R"({"status":"x"})"), true, ApiError::unreadable()},
        StatusCase{"stalled_body", Fault::stall(10), true, ApiError::unreadable()},
        StatusCase{"cut_body", Fault::cut(10), true, ApiError::unreadable()},
        StatusCase{"dropped", Fault::drop(), false, ApiError::offline(), 2},
        StatusCase{"no_answer", Fault::hang(), false, ApiError::offline()}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ApiClientTest, RedirectLocationIsNotVisited) {
  ApiClient c = signed_in(service.https_url());
  // The redirect points at another call of the same service: nothing may go there.
  Fault redirect = Fault::reply(307, "");
  redirect.headers.emplace_back("Location", service.https_url() + "/api/desktop/usb/files");
  service.script(Endpoint::Retry, {redirect});
  auto r = call<nlohmann::json>(c, post_json(api_url(c, "/api/import/jobs/j/retry"), ""));
  ASSERT_FALSE(r.has_value());
  // The redirect is judged like any other failed status and keeps its number.
  EXPECT_EQ(r.error().status, 307);
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ApiClientTest, RefusedConnectionIsOffline) {
  ApiClient c = signed_in(service.refused_url());
  auto r = call<nlohmann::json>(c, post_json(api_url(c, "/api/import/jobs/j/retry"), ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::offline());
  // The cause is kept for the log.
  EXPECT_TRUE(r.error().cause_text().starts_with("offline: connect: ")) << r.error().cause_text();
  // Code 7 is libcurl's "could not connect", here because nothing accepts the connection.
  EXPECT_TRUE(r.error().cause_text().ends_with("(curl 7)")) << r.error().cause_text();
}

TEST_F(ApiClientTest, FailuresNameTheirPhase) {
  // An empty URL marks the TLS row: it is sent to the service's HTTPS address through the client
  // that does not know the test authority.
  struct Case {
    const char* name;
    std::string url;
    std::optional<Fault> fault;
    HttpPhase phase;
  };
  HttpSettings untrusting;  // the system's authorities, which do not know the test authority
  auto plain = *HttpClient::create(untrusting);
  // Each row stops at a different point of a request: before it is sent, at the connection, at the
  // handshake, while waiting for the answer and while reading it.
  const std::vector<Case> cases{
      {"scheme", service.http_url() + "/api/import/jobs/j/retry", std::nullopt, HttpPhase::Refused},
      {"connect", service.refused_url() + "/x", std::nullopt, HttpPhase::Connect},
      {"tls", "", std::nullopt, HttpPhase::Tls},
      {"timeout", service.https_url() + "/api/import/jobs/j/retry", Fault::hang(), HttpPhase::Timeout},
      {"receive", service.https_url() + "/api/import/jobs/j/retry", Fault::cut(3), HttpPhase::Receive},
  };
  for (const Case& c : cases) {
    // Rows without a fault fail before the service could answer, so scripting one for them would
    // leave it queued for a later row.
    if (c.fault) service.script(Endpoint::Retry, {*c.fault});
    HttpRequest req = post_json(c.url.empty() ? service.https_url() + "/x" : c.url, "{}");
    auto r = (c.url.empty() ? plain : http)->fetch(req);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().phase, c.phase) << c.name << ": " << r.error().cause();
    // Lets go of an answer still held back by the hanging row, so it does not linger into the next
    // one.
    service.release_stalls();
  }
}

TEST_F(ApiClientTest, StopFlagAbandonsARequestWaitingForItsAnswer) {
  HttpSettings s;
  s.ca_pem = service.ca_pem();
  s.read_timeout = std::chrono::milliseconds(0);  // only the flag can end the wait
  auto client = *HttpClient::create(s);
  service.script(Endpoint::Retry, {Fault::hang()});
  // Tells the two ways out apart: it becomes true only if the fallback had to free the request.
  std::atomic<bool> stop{false};
  std::atomic<bool> released{false};
  std::jthread stopper([&](std::stop_token st) {
    // Waits until the service has the request, so the flag interrupts a wait for the answer and
    // not the connecting.
    if (!service.wait_for_requests(Endpoint::Retry, 1, std::chrono::seconds(30))) return;
    stop = true;
    // Gives the flag up to 30 seconds, 300 steps of 100 ms. After that the service is released, so
    // a client that ignored the flag makes the test fail instead of hang.
    for (int i = 0; i < 300 && !st.stop_requested(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (st.stop_requested()) return;
    released = true;
    service.release_stalls();
  });
  HttpRequest req = post_json(service.https_url() + "/api/import/jobs/j/retry", "{}");
  req.stop = &stop;
  auto r = client->fetch(req);
  // Ends the fallback's wait as soon as the fetch is back. The join must come before the last
  // check, so that the thread can no longer change the result.
  stopper.request_stop();
  stopper.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().phase, HttpPhase::Stopped);
  EXPECT_FALSE(released.load());
}

TEST_F(ApiClientTest, PlainHttpIsRefusedUnlessTheOriginIsLocalHttp) {
  // The fixture's client allows HTTPS only. The refusal is reported as offline, and the empty log
  // shows that it happened before anything was sent.
  ApiClient https_only = signed_in(service.http_url());
  auto refused =
      call<nlohmann::json>(https_only, post_json(api_url(https_only, "/api/import/jobs/j/retry"), ""));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ApiError::offline());
  EXPECT_TRUE(service.requests().empty());

  // The settings follow the origin: with a local http origin the HTTPS rule is lifted for the
  // client made from them.
  HttpSettings local = http_settings_for_origin(service.http_url());
  ASSERT_FALSE(local.https_only);
  ApiClient c(*HttpClient::create(local), service.http_url());
  // Without a base in the setting, calls go to the origin given to the constructor.
  store_api_setting(c, std::string(kToken), std::nullopt);
  auto r = call<nlohmann::json>(c, post_json(api_url(c, "/api/import/jobs/none/retry"), ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 404);  // it reached the service over http
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_FALSE(service.requests()[0].https);
}

TEST_F(ApiClientTest, TokenThatCannotBeAHeaderIsOfflineAndNothingIsSent) {
  ApiClient c = signed_in(service.https_url());
  // Sent as it is, the line break would end the Authorization header and start another one. The
  // whole request is dropped and the token is not cut or cleaned.
  store_api_setting(c, std::string("abc\r\nX-Injected: 1"), std::nullopt);
  auto r = call<nlohmann::json>(c, post_json(api_url(c, "/api/import/jobs/j/retry"), ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::offline());
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(ApiClientTest, ServerJobIdStaysOnePathSegment) {
  ApiClient c = signed_in(service.https_url());
  // Dots, slashes, "?" and "#" in the id are all percent-encoded. Otherwise the id could climb to
  // another path, start a query or cut off the "/retry" behind it.
  auto r = call<nlohmann::json>(
      c, post_json(api_url(c, import_job_path("../../desktop/usb/files?x#", "/retry")), ""));
  ASSERT_FALSE(r.has_value());
  const auto log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].endpoint, Endpoint::Other);  // not the USB listing
  EXPECT_EQ(log[0].target, "/api/import/jobs/%2E%2E%2F%2E%2E%2Fdesktop%2Fusb%2Ffiles%3Fx%23/retry");
}

// The HTTP client without the token, as uploads and downloads use it, against the service's
// storage: a streamed PUT with its Content-Length, the etag, and a GET read piece by piece.
TEST_F(ApiClientTest, StreamedUploadAndDownloadUseOnlyTheirOwnHeaders) {
  ApiClient c = signed_in(service.https_url());
  // Over 1 MiB, where curl would otherwise announce "Expect: 100-continue".
  const std::string content((1 << 20) + 5000, 'x');
  const JobCreated job = create_job(c, {{"a.pes", content}});
  auto tickets = call<R>(c, post_json(api_url(c, import_job_path(job.job_id, "/urls")), "{}"));
  ASSERT_TRUE(tickets.has_value());
  ASSERT_EQ(tickets->items.size(), 1u);
  const Ticket& t = tickets->items[0];

  // The key is read from the service's own record of the job, so both sides encrypt and check with
  // the same one.
  const std::string key = service.job(job.job_id)->data_key;
  auto object = test::lve1_encrypt({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()},
                                   job.chunk_size, t.aad_object_id,
                                   {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
  ASSERT_TRUE(object.has_value());
  // The ticket announces the size after encryption; a difference would mean that the two sides
  // disagree about the format.
  ASSERT_EQ(object->size(), t.encrypted_size);
  const std::string body(object->begin(), object->end());

  HttpRequest put;
  put.method = "PUT";
  put.url = t.put_url;
  put.header("Content-Type", "application/octet-stream");
  // Shared by reference with the source below, which moves it forward on each call. It must be set
  // back to 0 before the request can be sent again.
  std::size_t offset = 0;
  put.body_length = body.size();
  put.body_source = [&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
    // Hands out at most 7000 bytes per call, less than the buffer may hold, so the client has to
    // cope with short pieces. At the end the remainder is 0, which signals that the body is
    // complete.
    const std::size_t n =
        std::min<std::size_t>(std::min<std::size_t>(buf.size(), 7000), body.size() - offset);
    std::copy_n(body.data() + offset, n, buf.data());
    offset += n;
    return n;
  };
  auto head = http->send(put);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // The etag is the MD5 of the encrypted bytes as sent, in quotes, and not that of the design's
  // content.
  EXPECT_EQ(head->header("etag"), "\"" + md5_hex(body) + "\"");

  const auto stored = service.job(job.job_id)->files[0];
  EXPECT_EQ(stored.check, "ok");
  EXPECT_EQ(stored.object, body);
  const auto puts = service.requests(Endpoint::Put);
  ASSERT_EQ(puts.size(), 1u);
  std::vector<std::string> names;
  for (const auto& [k, v] : puts[0].headers) names.push_back(k);
  // The full list is compared, so a token, an Accept or an Expect header would each make it fail.
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(body.size()));

  // A source that ends before the announced length breaks the request.
  offset = 0;
  // Announces one byte more than the source can give. The source then returns 0 while a byte is
  // still owed, and the send must fail instead of passing off a short body as complete.
  put.body_length = body.size() + 1;
  EXPECT_FALSE(http->send(put).has_value());

  // A download, read as it arrives, without the token.
  service.add_design({"f1", "Rose.pes", "D", "P", "", content, {}});
  auto page = call<UsbPage>(c, post_json(api_url(c, "/api/desktop/usb/files"), R"({"all":true})"));
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->items.size(), 1u);
  HttpRequest get;
  get.url = page->items[0].get_url;
  std::string received;
  HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    received.append(piece);
    // Returning true asks for the next piece.
    return true;
  };
  auto got = http->send(get, sink);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(received, service.design_object("f1"));
  const auto gets = service.requests(Endpoint::Get);
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].header_count("Authorization"), 0u);
  // No Accept header at all, although libcurl would send one by default; the client has to
  // suppress it when the request names none.
  EXPECT_EQ(gets[0].header_count("Accept"), 0u);
}

// One thread's session sends requests of every kind one after another, each with exactly its own
// method, body and headers, all on the one connection it keeps open.
TEST_F(ApiClientTest, SessionSendsEveryKindOfRequestOnOneConnection) {
  ApiClient c = signed_in(service.https_url());
  const JobCreated job = create_job(c, {{"a.pes", "abc"}});
  // The registration goes through the client and not the session, so its entries are remembered
  // here and cut from the log before the comparison.
  const auto registration = service.requests().size();
  const auto session = http->session();
  ASSERT_NE(session, nullptr);
  const auto authed = [&](HttpRequest r) { return *authed_json_headers(c, std::move(r)); };

  HttpRequest status;
  status.url = api_url(c, import_job_path(job.job_id));
  // Sent as a copy with the token added. The plain request stays unchanged and is used twice more
  // below.
  auto answer = session->send(authed(status));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);

  std::string tickets_json;
  HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    tickets_json.append(piece);
    return true;
  };
  answer = session->send(authed(post_json(api_url(c, import_job_path(job.job_id, "/urls")), "{}")), sink);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  const R tickets = *parse_checked<R>(tickets_json);
  ASSERT_EQ(tickets.items.size(), 1u);
  const Ticket& t = tickets.items[0];

  const std::string key = service.job(job.job_id)->data_key;
  const std::string content = "abc";
  auto object =
      test::lve1_encrypt({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()}, job.chunk_size,
                         t.aad_object_id, {reinterpret_cast<const std::uint8_t*>(content.data()), 3});
  ASSERT_TRUE(object.has_value());
  const std::string body(object->begin(), object->end());
  HttpRequest put;
  put.method = "PUT";
  put.url = t.put_url;
  put.header("Content-Type", "application/octet-stream");
  put.body_length = body.size();
  std::size_t offset = 0;
  put.body_source = [&](std::span<char> buf) -> std::expected<std::size_t, std::string> {
    // Unlike the upload test there is no cap on a piece; the small body can go out in one call.
    const std::size_t n = std::min(buf.size(), body.size() - offset);
    std::copy_n(body.data() + offset, n, buf.data());
    offset += n;
    return n;
  };
  answer = session->send(put);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("etag"), "\"" + md5_hex(body) + "\"");

  // Follows a PUT that had a streamed body and names no body itself. Anything left over from the
  // earlier requests on the same handle would show up here as a length other than 0.
  HttpRequest empty_post;
  empty_post.method = "POST";
  empty_post.url = api_url(c, import_job_path(job.job_id, "/urls"));
  answer = session->send(authed(empty_post));
  ASSERT_TRUE(answer.has_value());
  // Back to GET after a POST, which shows that method and body do not stick to the session.
  answer = session->send(authed(status));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  // What the client refuses is refused on a session too, and the session goes on.
  HttpRequest plain = status;
  plain.url = "http://127.0.0.1:1/x";
  auto refused = session->send(plain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), HttpFailure::NotSent);

  auto log = service.requests();
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(registration));
  // The refused request is missing because it was never sent. The empty text for the PUT is a
  // placeholder: its body is checked by size further down.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"GET", ""}, {"POST", "{}"}, {"PUT", ""}, {"POST", ""}, {"GET", ""}};
  ASSERT_EQ(log.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log[i].method, expected[i].first);
    if (log[i].method != "PUT") {
      EXPECT_EQ(log[i].body, expected[i].second);
    }
    EXPECT_EQ(log[i].header_count("Expect"), 0u);
    // The service sees the client's port, which stays the same only while the same connection is
    // used.
    EXPECT_EQ(log[i].remote_port, log[0].remote_port);  // one connection
  }
  EXPECT_EQ(log[0].header_count("Content-Type"), 0u);
  EXPECT_EQ(log[1].header("Content-Type"), "application/json");
  std::vector<std::string> names;
  for (const auto& [k, v] : log[2].headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host", "User-Agent"}));
  EXPECT_EQ(log[2].body_size, body.size());
  // A POST without a body still has to state its length, so the service does not wait for one.
  EXPECT_EQ(log[3].header("Content-Length"), "0");
  EXPECT_EQ(service.job(job.job_id)->files[0].check, "ok");
}

TEST_F(ApiClientTest, OneClientServesManyThreads) {
  // A client of its own with the usual read time-out: the fixture's short one is for stalls
  // and fails calls that only wait for a busy machine.
  HttpSettings s;
  s.ca_pem = service.ca_pem();
  ApiClient c(*HttpClient::create(s), "https://origin.invalid");
  store_api_setting(c, std::string(kToken), service.https_url());
  const JobCreated job = create_job(c, {{"a.pes", "abc"}});
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The threads share one API client by reference and only count successes. They are joined
    // before the count is read and before the objects they use go away.
    threads.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        HttpRequest get;
        get.url = api_url(c, import_job_path(job.job_id));
        if (call<JobStatus>(c, get).has_value()) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads with five calls each; a single failed call lowers the count.
  EXPECT_EQ(good.load(), 40);
  // Eight for the threads and one for the registration. More would mean that a thread opened a new
  // connection instead of using one again.
  EXPECT_LE(service.connections(), 9u);  // at most one per thread (and the registration's)
}

}  // namespace
}  // namespace lv
