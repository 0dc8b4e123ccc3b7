// The substitute service itself: the import and USB flows that later tests build on, its
// checks of what it receives, scripted faults by target, and the program wrapper.
#include "fake_service.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "api.hpp"
#include "lve1_objects.hpp"
#include "temp_dir.hpp"
#include "util/sha256.hpp"

namespace lv {
namespace {

using test::Endpoint;
using test::FakeService;
using test::Fault;

// The span only points into the string's storage, so the string must outlive it. The callers here
// pass it straight into a call that returns before the string goes away.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Every test gets its own service and a client that trusts that service's CA and carries the token
// "test-token", so scripted faults and jobs do not pass from one test to the next.
class FakeServiceTest : public ::testing::Test {
 protected:
  FakeServiceTest() : client(make_http(), service.https_url()) {
    store_api_setting(client, std::string("test-token"), std::nullopt);
  }

  std::shared_ptr<HttpClient> make_http() {
    HttpSettings s;
    s.ca_pem = service.ca_pem();
    return *HttpClient::create(s);
  }

  // For calls that should succeed. A failure is recorded with its code and status but does not
  // stop the test: the caller then gets an empty T, which is why the tests assert a size before
  // they index into a reply.
  template <class T>
  T ok(std::string method, std::string path, std::string body = {}, std::string type = "application/json") {
    auto r = call<T>(std::move(method), std::move(path), std::move(body), std::move(type));
    EXPECT_TRUE(r.has_value()) << (r ? ""
                                     : "code " + r.error().code + " status " +
                                           std::to_string(r.error().status));
    return r.value_or(T{});
  }

  // Hands the error back instead of recording it, for tests that expect a refusal. A failure to
  // add the authorization comes back the same way as one from the service.
  template <class T>
  std::expected<T, ApiError> call(std::string method, std::string path, std::string body = {},
                                  std::string type = "application/json") {
    HttpRequest r;
    r.method = std::move(method);
    r.url = api_url(client, path);
    // Asks r and not the parameter, which has been moved from. A GET goes out without body and
    // content type, even when the caller gave them.
    if (r.method != "GET") {
      r.body = std::move(body);
      r.header("Content-Type", type);
    }
    auto authed = authed_json_headers(client, std::move(r));
    if (!authed) return std::unexpected(authed.error());
    return send_checked<T>(client, *authed);
  }

  // Builds the strict form that registration accepts: one compact JSON object a line, each ended
  // by a line feed. The library's objects keep their keys sorted, which gives relPath, sha256,
  // size in the order needed. The client job id is fixed, so the same contents make the same
  // manifest byte for byte.
  static std::string manifest(const std::vector<std::string>& contents) {
    std::string m = R"({"clientJobId":"lv_7","rootName":"Root"})"
                    "\n";
    for (std::size_t i = 0; i < contents.size(); ++i)
      m += nlohmann::json{{"relPath", "f" + std::to_string(i) + ".pes"},
                          {"sha256", sha256_hex(contents[i])},
                          {"size", contents[i].size()}}
               .dump() +
           "\n";
    return m;
  }

  // The reply holds either a created job or a refusal, and callers pick one with std::get, which
  // throws on the other. An unreadable reply becomes a Refused, so a test that expects a job stops
  // there instead of using made-up values.
  CreateJobReply register_job(const std::vector<std::string>& contents) {
    auto value = ok<nlohmann::json>("POST", "/api/import/jobs", manifest(contents), "application/x-ndjson");
    auto reply = read_create_job_reply(value);
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(CreateJobReply{Refused{}});
  }

  // PUTs `object` to the ticket's address; returns the status and etag.
  std::pair<int, std::string> put(const Ticket& t, const std::string& object) {
    // Sent without the token: the ticket's address alone must be enough for storage.
    HttpRequest r;
    r.method = "PUT";
    r.url = t.put_url;
    r.body = object;
    r.header("Content-Type", "application/octet-stream");
    auto head = client.http().send(r);
    // Status 0 means that no answer came, and it cannot be mistaken for an HTTP status.
    if (!head) return {0, {}};
    return {head->status, std::string(head->header("ETag").value_or(""))};
  }

  // Seals plain as an uploader would. The chunk size and aad must be those of the job and ticket,
  // or the service's check of the stored object fails.
  std::string encrypt(const std::string& key, std::uint64_t chunk, const std::string& aad,
                      const std::string& plain) {
    auto o = test::lve1_encrypt(bytes(key), chunk, aad, bytes(plain));
    EXPECT_TRUE(o.has_value());
    return o ? std::string(o->begin(), o->end()) : std::string();
  }

  // Must stay declared before client: members are built in this order, and client's initializer
  // already asks the service for its CA and address.
  FakeService service;
  ApiClient client;
};

std::string done_body(const std::vector<std::pair<std::int64_t, std::string>>& entries) {
  // Starts as an array so that no entries give [] and not null. An empty etag is still sent, as
  // "", and stands for an upload confirmed without one.
  nlohmann::json done = nlohmann::json::array();
  for (const auto& [idx, etag] : entries) done.push_back({{"idx", idx}, {"etag", etag}});
  return nlohmann::json{{"done", done}}.dump();
}

TEST_F(FakeServiceTest, ImportJobFromRegistrationToSummary) {
  service.set_chunk_size(1024);
  const std::vector<std::string> files = {std::string(3000, 'a'), "", "same"};
  // Known to the library before registration, yet still counted as to be sent below. It shows up
  // as a duplicate only in the final summary.
  service.add_library_sha256(sha256_hex("same"));
  const auto created = std::get<JobCreated>(register_job(files));
  EXPECT_EQ(created.chunk_size, 1024u);
  EXPECT_EQ(created.counts.total, 3u);
  EXPECT_EQ(created.counts.to_send, 3u);
  const std::string key = service.job(created.job_id)->data_key;
  ASSERT_EQ(key.size(), 32u);

  // Registering the same manifest again gives the same job and key.
  const auto again = std::get<JobCreated>(register_job(files));
  EXPECT_EQ(again.job_id, created.job_id);
  EXPECT_EQ(again.data_key, created.data_key);

  // An empty object asks for tickets for all files still to be sent; a list under "idx" narrows it
  // to those files.
  const R tickets = ok<R>("POST", import_job_path(created.job_id, "/urls"), "{}");
  ASSERT_EQ(tickets.items.size(), 3u);
  // 21 fixed bytes, the content, and 16 more for each chunk: 3000 bytes in chunks of 1024 make
  // three (1024, 1024, 952), so 3069 in all.
  EXPECT_EQ(tickets.items[0].encrypted_size, 21u + 3000 + 16 * 3);
  // An empty file still has one chunk, an empty one: 21 + 16 = 37.
  EXPECT_EQ(tickets.items[1].encrypted_size, 37u);

  // File 0 is sealed under a wrong object id: stored, but its check fails.
  std::vector<std::string> etags;
  for (std::size_t i = 0; i < 3; ++i) {
    const Ticket& t = tickets.items[i];
    const std::string aad = i == 0 ? t.aad_object_id + "x" : t.aad_object_id;
    auto [status, etag] = put(t, encrypt(key, 1024, aad, files[i]));
    EXPECT_EQ(status, 200);
    etags.push_back(etag);
  }
  EXPECT_EQ(service.job(created.job_id)->files[0].check, "decrypt");
  EXPECT_EQ(service.job(created.job_id)->files[1].check, "ok");

  auto result = ok<CompleteResult>("POST", import_job_path(created.job_id, "/complete"),
                                   done_body({{0, etags[0]}, {1, etags[1]}, {2, ""}}));
  ASSERT_EQ(result.outcomes.size(), 3u);
  // The etag sent is the one storage returned, so it is the failed decryption alone that sends
  // this file round again.
  EXPECT_EQ(result.outcomes[0].result, "retry");
  EXPECT_EQ(result.outcomes[1].result, "verified");
  EXPECT_EQ(result.outcomes[2].result, "verified");  // an earlier upload, confirmed without etag
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(result.counts.to_send, 1u);

  // Asked again by index; the old address is no longer valid.
  const R retry = ok<R>("POST", import_job_path(created.job_id, "/urls"), R"({"idx":[0]})");
  ASSERT_EQ(retry.items.size(), 1u);
  // The body has the wrong length too, which would give 400. The 403 shows that the address is
  // judged first.
  EXPECT_EQ(put(tickets.items[0], "x").first, 403);
  auto [status, etag] = put(retry.items[0], encrypt(key, 1024, retry.items[0].aad_object_id, files[0]));
  EXPECT_EQ(status, 200);
  result = ok<CompleteResult>("POST", import_job_path(created.job_id, "/complete"), done_body({{0, etag}}));
  EXPECT_EQ(result.outcomes.at(0).result, "verified");
  EXPECT_TRUE(result.finished);

  const JobStatus st = ok<JobStatus>("GET", import_job_path(created.job_id));
  EXPECT_EQ(st.counts.verified, 3u);
  // The duplicate counts as verified but not as added: 2 + 1 = 3.
  EXPECT_EQ(st.summary.added, 2u);
  EXPECT_EQ(st.summary.duplicates, 1u);
  EXPECT_EQ(st.summary.failed, 0u);
}

TEST_F(FakeServiceTest, StorageChecksLengthAndScriptedEtag) {
  const auto created = std::get<JobCreated>(register_job({"abc", "def"}));
  const R tickets = ok<R>("POST", import_job_path(created.job_id, "/urls"), "{}");
  ASSERT_EQ(tickets.items.size(), 2u);
  const std::string key = service.job(created.job_id)->data_key;
  const std::string good = encrypt(key, created.chunk_size, tickets.items[1].aad_object_id, "def");

  // Even an empty file takes 37 bytes when sealed, so these five cannot match the ticket's length.
  EXPECT_EQ(put(tickets.items[0], "short").first, 400);
  // The last argument aims the fault at the file with index 1. The object is stored as usual and
  // only the etag in the answer is false.
  service.script(Endpoint::Put, {Fault::wrong_etag()}, "1");
  auto [status, etag] = put(tickets.items[1], good);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(etag, "\"00000000000000000000000000000000\"");
  auto result =
      ok<CompleteResult>("POST", import_job_path(created.job_id, "/complete"), done_body({{1, etag}}));
  // The stored object is good, but the client repeats the false etag, and the mismatch is enough
  // for a retry.
  EXPECT_EQ(result.outcomes.at(0).result, "retry");

  service.force_outcome(created.job_id, 1, "failed", "scripted");
  // An empty etag would otherwise confirm the stored object, as in the test above; the forced
  // outcome goes before that.
  result = ok<CompleteResult>("POST", import_job_path(created.job_id, "/complete"), done_body({{1, ""}}));
  EXPECT_EQ(result.outcomes.at(0).result, "failed");
  EXPECT_EQ(result.outcomes.at(0).reason, "scripted");
  // Both files count: file 1 by the forced outcome, and file 0, whose only upload was refused for
  // its length.
  EXPECT_EQ(ok<JobStatus>("GET", import_job_path(created.job_id)).summary.failed, 2u);

  // Retry puts every file that is not verified back to be sent.
  ok<nlohmann::json>("POST", import_job_path(created.job_id, "/retry"));
  EXPECT_EQ(ok<R>("POST", import_job_path(created.job_id, "/urls"), "{}").items.size(), 2u);
}

TEST_F(FakeServiceTest, RefusesJobsBeyondThePlanAndBadManifests) {
  // One byte less than the two files need together, 3 + 3 = 6.
  service.set_available_bytes(5);
  const auto refused = std::get<Refused>(register_job({"abc", "def"}));
  EXPECT_EQ(refused.code, "plan_limit");
  EXPECT_EQ(refused.needed, 6u);
  EXPECT_EQ(refused.available, 5u);
  EXPECT_TRUE(service.jobs().empty());

  // Each entry breaks the form in one way. The sizes given stay within the 5 bytes available, so a
  // refusal here is about the form and not about the plan.
  const std::string bad[] = {
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}",     // no final line feed
      "{\"rootName\":\"r\",\"clientJobId\":\"a\"}\n",   // keys out of order
      "{\"clientJobId\": \"a\",\"rootName\":\"r\"}\n",  // not compact
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}\n{\"relPath\":\"x\",\"sha256\":\"s\"}\n",  // no size
      // File lines: a size with a leading zero, not whole, or followed by more; an escape that
      // the compact form does not use.
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}\n{\"relPath\":\"x\",\"sha256\":\"s\",\"size\":01}\n",
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}\n{\"relPath\":\"x\",\"sha256\":\"s\",\"size\":1.5}\n",
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}\n{\"relPath\":\"x\",\"sha256\":\"s\",\"size\":1}}\n",
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}\n{\"relPath\":\"a\\/b\",\"sha256\":\"s\",\"size\":1}\n",
  };
  for (const std::string& m : bad) {
    auto r = call<nlohmann::json>("POST", "/api/import/jobs", m, "application/x-ndjson");
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_EQ(r.error().status, 400) << m;
  }
  EXPECT_TRUE(service.jobs().empty());

  // Names that need escapes are read as the parser reads them.
  service.set_available_bytes(100);
  // After the C++ escapes, the first name still holds JSON escapes for a quote, a backslash and
  // the byte 1, while the second holds raw UTF-8. Both are compact forms and must be accepted.
  const std::string escaped =
      "{\"clientJobId\":\"a\",\"rootName\":\"r\"}\n"
      "{\"relPath\":\"q\\\"\\\\\\u0001\",\"sha256\":\"s\",\"size\":0}\n"
      "{\"relPath\":\"\xc3\xa9.pes\",\"sha256\":\"t\",\"size\":7}\n";
  ASSERT_TRUE(call<nlohmann::json>("POST", "/api/import/jobs", escaped, "application/x-ndjson").has_value());
  const auto jobs = service.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  const auto& files = jobs[0].files;
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].rel_path, "q\"\\\x01");
  EXPECT_EQ(files[1].rel_path, "\xc3\xa9.pes");
}

TEST_F(FakeServiceTest, UsbListingInPagesWithDownloads) {
  // Five designs in pages of two make pages of 2, 2 and 1, hence the three pages expected below.
  service.set_usb_page_size(2);
  // Sizes run from 0 to 400 bytes. f0 to f2 are in project p1, f3 and f4 in p2, and only f4 is in
  // collection c9; the selections below rest on this.
  for (int i = 0; i < 5; ++i)
    service.add_design({"f" + std::to_string(i),
                        "D" + std::to_string(i) + ".pes",
                        "Ann",
                        i < 3 ? "p1" : "p2",
                        "",
                        std::string(static_cast<std::size_t>(100 * i), 'z'),
                        {i == 4 ? "c9" : "c0"}});
  std::vector<std::string> ids;
  std::optional<std::string> after;
  int pages = 0;
  do {
    nlohmann::json body = {{"all", true}};
    // The first request has no cursor; later ones repeat the next value of the page before, until
    // a page comes without one.
    if (after) body["after"] = *after;
    const UsbPage page = ok<UsbPage>("POST", "/api/desktop/usb/files", body.dump());
    for (const UsbItem& it : page.items) ids.push_back(it.file_id);
    ASSERT_TRUE(page.total.has_value());
    // The total covers the whole selection, not just the page.
    EXPECT_EQ(page.total->files, 5u);
    after = page.next;
    ++pages;
  } while (after && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(ids, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));

  // The selectors add up: p2 gives f3 and f4, and f0 is named, three matches in all. Only two are
  // returned because the page size is still 2.
  const UsbPage chosen =
      ok<UsbPage>("POST", "/api/desktop/usb/files", R"({"projectIds":["p2"],"fileIds":["f0"]})");
  ASSERT_EQ(chosen.items.size(), 2u);
  EXPECT_EQ(chosen.items[0].file_id, "f0");
  EXPECT_EQ(ok<UsbPage>("POST", "/api/desktop/usb/files", R"({"collectionIds":["c9"]})").items.size(), 1u);
  // A cursor that names no listed design is refused, not taken as the start or the end.
  EXPECT_EQ(call<UsbPage>("POST", "/api/desktop/usb/files", R"({"all":true,"after":"zz"})").error().status,
            400);
  // Keys are matched by case, and an unknown one is an error instead of being ignored.
  EXPECT_EQ(call<UsbPage>("POST", "/api/desktop/usb/files", R"({"All":true})").error().status, 400);

  // The download decrypts with the listing's key and the item's object id.
  const UsbItem& item = chosen.items[1];
  HttpRequest get;
  get.url = item.get_url;
  auto object = client.http().fetch(get);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->head.status, 200);
  auto plain =
      test::lve1_decrypt(bytes(service.usb_data_key()), item.aad_object_id, item.size, bytes(object->body));
  ASSERT_TRUE(plain.has_value());
  // The listed hash and size are those of the plain content, so they are compared after
  // decryption.
  EXPECT_EQ(sha256_hex(std::string(plain->begin(), plain->end())), item.sha256);
}

TEST_F(FakeServiceTest, WrongTokenIsUnauthorized) {
  // The client keeps the token from the fixture, so the two no longer agree. The job asked for was
  // never registered, but the token is judged first.
  service.set_token("other");
  auto r = call<R>("POST", import_job_path("job-0001", "/urls"), "{}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), ApiError::signed_out());
}

#ifdef LV_FAKE_SERVICE_EXE
// The program: prints its addresses, serves static pages and a control port, stops on SIGTERM.
TEST(FakeServiceProgram, ServesUntilTerminated) {
  test::TempDir dir;
  dir.write("site/index.html", "<p>test page</p>");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // Both paths are made before the fork, so the child has only plain system calls to do before it
  // becomes the program.
  const std::string site = (dir / "site").string();
  const std::string ca = (dir / "ca.pem").string();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // In the child, standard output becomes the pipe. If the program cannot be started, _exit leaves
  // without running the parent's cleanup, which would delete the shared temporary folder.
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::execl(LV_FAKE_SERVICE_EXE, LV_FAKE_SERVICE_EXE, "--static", site.c_str(), "--ca-out", ca.c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // With the parent's write end closed, a program that dies early ends the loop below by end of
  // file instead of leaving it blocked.
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // Parsed without exceptions: text that is not JSON fails the assertion, which shows the line
  // received.
  const auto addresses = nlohmann::json::parse(line, nullptr, false);
  ASSERT_TRUE(addresses.is_object()) << line;

  HttpSettings s;
  // Read only after the address line has arrived: by then the program must have written its CA
  // file.
  s.ca_pem = test::read_file(ca);
  auto http = *HttpClient::create(s);
  HttpRequest page;
  page.url = addresses["https"].get<std::string>() + "/index.html";
  auto got = http->fetch(page);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->body, "<p>test page</p>");

  // The control port is reached over plain HTTP, which needs a second client that permits it.
  s.https_only = false;
  auto plain = *HttpClient::create(s);
  HttpRequest script;
  script.method = "POST";
  script.url = addresses["control"].get<std::string>() + "/script";
  script.body = R"({"endpoint":"tickets","faults":[{"kind":"status","status":503}]})";
  ASSERT_EQ(plain->fetch(script)->head.status, 200);
  HttpRequest tickets;
  tickets.method = "POST";
  tickets.url = addresses["https"].get<std::string>() + "/api/import/jobs/j/urls";
  tickets.body = "{}";
  // The request has no token and names a job that does not exist, so the 503 shows that a scripted
  // fault comes before those checks.
  EXPECT_EQ(http->fetch(tickets)->head.status, 503);
  HttpRequest log;
  log.url = addresses["control"].get<std::string>() + "/requests";
  const auto requests = nlohmann::json::parse(plain->fetch(log)->body);
  // Only the ticket request is logged; the static page and the calls to the control port are not.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["endpoint"], "tickets");

  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The program must catch SIGTERM and return normally. Death by the signal itself would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace lv
