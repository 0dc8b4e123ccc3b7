#include "bridge/diag.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "api.hpp"
#include "fake_app.hpp"
#include "import/import_core.hpp"
#include "job_store.hpp"
#include "temp_dir.hpp"

namespace lv::diag {
namespace {

namespace fs = std::filesystem;

std::string numbered(const std::string& prefix, int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

std::string joined(const std::string& prefix, int from, int to) {
  auto s = numbered(prefix, from, to);
  s.pop_back();
  return s;
}

TEST(Diagnostics, WholeReportWithJobsAndLog) {
  test::TempDir dir;
  shell::FakeApp app;
  auto store = JobStore::open_in(dir.path());
  ASSERT_TRUE(store);
  {
    auto hold = (*store)->lock();
    const NewFile file{"a.pes", 1, "00", {}};
    const NewFile files[] = {file, file, file};
    ASSERT_TRUE(store_scan(hold.db(), {"old", "/r", "r", 100, "{}"}, files));
    ASSERT_TRUE(set_job_state(hold.db(), "old", JobState::Finished));
    ASSERT_TRUE(set_file_state(hold.db(), "old", 0, FileState::Verified));
    ASSERT_TRUE(set_file_state(hold.db(), "old", 2, FileState::Failed));
    ASSERT_TRUE(store_scan(hold.db(), {"new", "/s", "s", 200, "{}"}, {}));
  }
  auto core = std::make_shared<ImportCore>();
  core->store = *store;
  app.state().manage(core);
  dir.write("logs/loomvault.2025-01-30.log", "first\r\nsecond\n");
  dir.write(
      "logs/loomvault.2025-01-31.log",
      "auth header=Bearer abc.DEF-1 done\nput https://s3.example/b/k?X-Amz-Signature=secret#f ok\nlast");

  EXPECT_EQ(diagnostics_report(app, dir / "logs", "Debian GNU/Linux 12 (bookworm)", "2.50.1"),
            "Loomvault desktop 1.1.1 (macos / direct)\n"
            "OS: macos x86_64 Debian GNU/Linux 12 (bookworm)\n"
            "WebView: 2.50.1\n"
            "Import jobs: review {}; finished {\"failed\": 1, \"pending\": 1, \"verified\": 1}\n"
            "--- last 200 log lines ---\n"
            "first\nsecond\nauth header=Bearer [removed] done\nput https://s3.example/b/k ok\nlast");
}

TEST(Diagnostics, TheLogTextKeepsNoSecret) {
  // Two tokens held in this run (the first replaced by the second), one of another form.
  const std::string earlier = "lvd_" + std::string(43, 'e');
  const std::string current = "lvd_" + std::string(20, 'c') + "-_" + std::string(21, 'C');
  auto core = std::make_shared<ImportCore>();
  core->api = std::make_shared<ApiClient>(nullptr, "https://api.example");
  store_api_setting(*core->api, earlier, std::nullopt);
  store_api_setting(*core->api, current, std::nullopt);
  const Secrets secrets = take_snapshot(core.get()).secrets;
  ASSERT_EQ(secrets.tokens, (std::vector<std::string>{earlier, current}));
  struct Case {
    std::string line, expected;
  };
  const Case cases[] = {
      {"token=" + current + " stored", "token=[removed] stored"},
      {R"({"token":")" + earlier + R"(","apiBase":"https://api.example"})",
       R"({"token":"[removed]","apiBase":"https://api.example"})"},
      {"path /t/" + current + "/x", "path /t/[removed]/x"},
      {"a run of the form lvd_Zz09-_ and a bare lvd_ stay apart",
       "a run of the form [removed] and a bare lvd_ stay apart"},
      {"Authorization: Bearer abc.DEF-1 sent", "Authorization: Bearer [removed] sent"},
      {"get https://name:pass@host.example:8443/p?sig=1#f done", "get https://host.example:8443/p done"},
      {"user only ftp://me@files.example, then", "user only ftp://files.example, then"},
      {"(see https://h.example/a?x=1) and [https://u:p@h.example]",
       "(see https://h.example/a) and [https://h.example]"},
      {"balanced https://h.example/wiki/A_(b)?q. end", "balanced https://h.example/wiki/A_(b). end"},
      {R"(url="https://h.example/k?X-Amz-Signature=s" ok)", R"(url="https://h.example/k" ok)"},
      {"no address :// here, 12:30 UTC", "no address :// here, 12:30 UTC"},
      {"plain line: nothing to take out.", "plain line: nothing to take out."},
      // A password mistyped with a character that ends a host part still goes: everything
      // between "://" and the last "@" before the next blank.
      {"proxy http://ann:pa/ss@proxy.example:3128/ set", "proxy http://proxy.example:3128/ set"},
      {"proxy http://ann:pa#ss@proxy.example:3128/ set", "proxy http://proxy.example:3128/ set"},
      {"proxy http://ann:pa?ss@proxy.example:3128", "proxy http://proxy.example:3128"},
      {"proxy=\"http://a@b:c/d@proxy.example/p?q#f\" x", "proxy=\"http://proxy.example/p\" x"},
      // So it does past quotes and backslashes; where no "@" follows, all after the first ":"
      // of the authority goes.
      {R"(url="http://ann:pa\"ss@proxy.example/" ok)", R"(url="http://proxy.example/" ok)"},
      {R"(url="http://ann:pa"ss@proxy.example/p?q" ok)", R"(url="http://proxy.example/p" ok)"},
      {"proxy http://ann:pa/ss set me@x.example", "proxy http://ann: set me@x.example"},
      // User info runs to the last "@" before the next blank, wherever the authority ends, so a
      // password holding "@" and "/" goes whole; the price: with user info, an "@" in the path
      // takes the host with it.
      {"proxy=http://ann:p@CSEC/w@proxy.example:3128/ set", "proxy=http://proxy.example:3128/ set"},
      {"get https://u:p@[::1]:8443/a@b ok", "get https://b ok"},
      // Without "@" and ":" an authority holds no password: it stays, however it reads.
      {R"({"url":"https://*.example.com/x","contact":"ann@example.com"})",
       R"({"url":"https://*.example.com/x","contact":"ann@example.com"})"},
      {"see https://*.example.com/x?sig=1#f me@x.example", "see https://*.example.com/x me@x.example"},
      // A plain host:port without "@" is one, even where a password was meant.
      {"https://ann:2024/Summer@host.example/x", "https://ann:2024/Summer@host.example/x"},
      // The authority ends at the first "/", "?" or "#": an "@" after it is no user info.
      {"GET https://api.example/v1/search?q=rose@2x ok", "GET https://api.example/v1/search ok"},
      {"https://registry.example/@scope/pkg", "https://registry.example/@scope/pkg"},
      {"https://api.example/u/me@x.example/jobs", "https://api.example/u/me@x.example/jobs"},
      {"get http://[fe80::1%25eth0]:8080/a@b?x=1 ok", "get http://[fe80::1%25eth0]:8080/a@b ok"},
      {"open file:///home/me/a@b.log", "open file:///home/me/a@b.log"},
      // An "@" past the end of the address (a blank, a quote) is not its user info.
      {"get https://h.example/a me@x.example", "get https://h.example/a me@x.example"},
      {"get https://h.example/a\tme@x.example", "get https://h.example/a\tme@x.example"},
      {R"(url="https://h.example/a" by "me@x.example")", R"(url="https://h.example/a" by "me@x.example")"},
      {"mail me@x.example or https://h.example/", "mail me@x.example or https://h.example/"},
      // Bearer and any run of blanks.
      {"Authorization: Bearer\tabc.DEF-1 sent", "Authorization: Bearer\t[removed] sent"},
      {"Authorization: bearer \t  abc sent", "Authorization: bearer \t  [removed] sent"},
      {"a line that ends in Bearer", "a line that ends in Bearer"},
      {"a line that ends in Bearer \t", "a line that ends in Bearer \t"},
      {"Bearerabc stays", "Bearerabc stays"},
      // Authorization credentials; the scheme word stays.
      {"Authorization: Basic YW5uOnNlY3JldA==", "Authorization: Basic [removed]"},
      {"proxy-authorization: Basic YW5uOnNlY3JldA== sent", "proxy-authorization: Basic [removed] sent"},
      {R"(header="PROXY-AUTHORIZATION: Negotiate YIIabc" sent)",
       R"(header="PROXY-AUTHORIZATION: Negotiate [removed]" sent)"},
      {R"(header="Authorization: Basic YW5u=" sent)", R"(header="Authorization: Basic [removed]" sent)"},
      {"Authorization: abc123", "Authorization: [removed]"},
      {R"(header='Authorization:abc123 ' sent)", R"(header='Authorization:[removed] ' sent)"},
      {R"(Authorization: Digest username="ann", realm="r y", response="9f" sent)",
       "Authorization: Digest [removed]"},
      {"Authorization: Digest realm=r, nonce=n", "Authorization: Digest [removed]"},
      {"the Authorization header was refused: 401", "the Authorization header was refused: 401"},
      {"Authorization:", "Authorization:"},
      // Bearer and ":" or "=".
      {"Bearer: abc123", "Bearer: [removed]"},
      {"token Bearer=abc123 sent", "token Bearer=[removed] sent"},
      {"Bearer:\tabc123 sent", "Bearer:\t[removed] sent"},
      {"a line that ends in Bearer:", "a line that ends in Bearer:"},
      // An address followed by a long run of closing brackets: the run is the text around it.
      {"see https://h.example/A_(b)?x=1" + std::string(1 << 20, ')'),
       "see https://h.example/A_(b)" + std::string(1 << 20, ')')},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_log_line(c.line, secrets), c.expected) << c.line;
  // A token held goes wherever it stands, whatever its form.
  EXPECT_EQ(clean_log_line("a xsecret-1x b", Secrets{{"secret-1"}, "lvd_"}), "a x[removed]x b");

  // The whole report: its log text is cleaned, its other lines are as they were.
  test::TempDir dir;
  shell::FakeApp app;
  app.state().manage(core);
  dir.write("logs/loomvault.2025-01-31.log", "set token=" + earlier + "\nnext " + current);
  EXPECT_EQ(diagnostics_report(app, dir / "logs", "OS 1", "2.0"),
            "Loomvault desktop 1.1.1 (macos / direct)\nOS: macos x86_64 OS 1\nWebView: 2.0\nImport jobs: \n"
            "--- last 200 log lines ---\nset token=[removed]\nnext [removed]");
}

TEST(Diagnostics, EmptyValuesStillMakeAReport) {
  test::TempDir dir;
  shell::FakeApp app;
  EXPECT_EQ(diagnostics_report(app, dir / "missing", "", ""),
            "Loomvault desktop 1.1.1 (macos / direct)\nOS: macos x86_64 \nWebView: \nImport jobs: \n"
            "--- last 200 log lines ---\n");
}

TEST(Diagnostics, LogTextRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content (":fifo", ":dir")
    std::string expected;
  };
  const std::string day1 = "loomvault.2025-01-01.log", day2 = "loomvault.2025-01-02.log",
                    day3 = "loomvault.2025-01-03.log";
  const std::vector<Case> cases = {
      {"newest holds 50, older 300, oldest unread",
       {{day1, "never\n"}, {day2, numbered("o", 1, 300)}, {day3, numbered("n", 1, 50)}},
       joined("o", 151, 300) + "\n" + joined("n", 1, 50)},
      {"exactly 200", {{day1, numbered("l", 1, 200)}}, joined("l", 1, 200)},
      {"201 drops the first", {{day1, numbered("l", 1, 201)}}, joined("l", 2, 201)},
      {"CRLF, empty lines, no final line feed", {{day1, "a\r\n\r\n\nb\r\nc"}}, "a\n\n\nb\nc"},
      {"lone carriage returns stay", {{day1, "a\rb\n"}}, "a\rb"},
      {"newest not UTF-8", {{day1, "older\n"}, {day2, "bad \xff\n"}}, "older"},
      {"names",
       {{"LOG.LOG", "upper\n"},
        {"x.Log", "mixed\n"},
        {".log", "dot only\n"},
        {"log", "no dot\n"},
        {"a.b.log", "several dots\n"},
        {day1, "daily\n"},
        {"zzz.log", "sorts last\n"}},
       "several dots\ndaily\nsorts last"},
      {"folder and FIFO named log", {{day1, "daily\n"}, {"x.log", ":fifo"}, {"y.log", ":dir"}}, "daily"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& [name, content] : c.files) {
      const auto p = dir / name;
      if (content == ":fifo")
        ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
      else if (content == ":dir")
        fs::create_directory(p);
      else
        dir.write(name, content);
    }
    EXPECT_EQ(log_text(dir.path()), c.expected) << c.name;
  }
}

TEST(Diagnostics, LogFileFilter) {
  for (const char* yes : {"/l/a.log", "/l/a.b.log", "/l/..log"}) EXPECT_TRUE(log_file_filter(yes)) << yes;
  for (const char* no : {"/l/.log", "/l/log", "/l/a.LOG", "/l/a.log.1", "/l/..", "/l/a."})
    EXPECT_FALSE(log_file_filter(no)) << no;
}

TEST(Diagnostics, CollectPutsTheReportOnTheClipboard) {
  shell::FakeApp app;
  collect_diagnostics(app);
  ASSERT_EQ(app.fake_clipboard.writes.size(), 1u);
  EXPECT_TRUE(app.fake_clipboard.writes[0].starts_with(
      "Loomvault desktop 1.1.1 (macos / direct)\nOS: macos x86_64 "));
  EXPECT_NE(app.fake_clipboard.writes[0].find("\nImport jobs: \n--- last 200 log lines ---\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lv::diag
