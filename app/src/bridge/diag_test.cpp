#include "bridge/diag.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <random>

#include "api.hpp"
#include "fake_app.hpp"
#include "import/import_core.hpp"
#include "job_store.hpp"
#include "temp_dir.hpp"
#include "util/text.hpp"
#include "version.hpp"

namespace lv::diag {
namespace {

namespace fs = std::filesystem;

// The report's first words: the version that runs.
const std::string kHead = "Loomvault desktop " + std::string(kVersion) + " (macos / direct)";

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
            kHead +
                "\n"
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
      {"(see https://h.example/a?x=1) and [https://h.example:8443]",
       "(see https://h.example/a) and [https://h.example:8443]"},
      {"balanced https://h.example/wiki/A_(b)?q. end", "balanced https://h.example/wiki/A_(b). end"},
      {R"(url="https://h.example/k?X-Amz-Signature=s" ok)", R"(url="https://h.example/k" ok)"},
      {"no address :// here, 12:30 UTC", "no address :// here, 12:30 UTC"},
      {"plain line: nothing to take out.", "plain line: nothing to take out."},
      // User info that is a user and perhaps a password before one "@" and a plain host[:port],
      // with no "@" after it up to the next blank or unescaped quote, goes; host and path stay.
      {"https://u:p@[::1]:8443/a", "https://[::1]:8443/a"},
      {R"({"proxy":"http://ann:s3cret@proxy.example:3128","user":"ann@example.com"})",
       R"({"proxy":"http://proxy.example:3128","user":"ann@example.com"})"},
      {R"(["https://u:p1@a.example/","https://u:p2@b.example/"])",
       R"(["https://a.example/","https://b.example/"])"},
      // An address ends where the next one's scheme starts.
      {"urls=https://h1.example/,https://u:s2@h2.example/ ok",
       "urls=https://h1.example/,https://h2.example/ ok"},
      // "\/" is "/" in an address a JSON writer escaped, and stays so.
      {R"({"next":"https:\/\/u:pw@h.example\/x?sig=1"})", R"({"next":"https:\/\/h.example\/x"})"},
      {R"({"u":"https:\/\/h.example\/a?b=1#c","v":"x"})", R"({"u":"https:\/\/h.example\/a","v":"x"})"},
      // Where the user info cannot be told from the rest (a password holding "/", "?", "#", "@",
      // ":" or a quote, a token holding "/", a domain user, an "@" after a single-label host or
      // after the user info), all from "://" to the next blank goes.
      {"get https://u:p@api.example/users?email=ann@example.com&token=T0K ok", "get https://[removed] ok"},
      {"proxy=http://ann+ci:'pw-S@proxy.example/ set", "proxy=http://[removed] set"},
      {"https://Zm9vYmFy/YmF6@git.example/repo.git x", "https://[removed] x"},
      {R"(http://CORP\\ann:secret@proxy.example/ x)", "http://[removed] x"},
      // A domain user whose domain holds a dot: the address ends at the backslash, and an "@"
      // follows before the blank. Where none does, the host stays.
      {R"(proxy=http://corp.example\\ann:pw@proxy.example:3128/ x)", "proxy=http://[removed] x"},
      {R"(see http://h.example\\a.pes x@y)", R"(see http://h.example\\a.pes x@y)"},
      {R"(see https://h.example\a.pes x@y)", R"(see https://h.example\a.pes x@y)"},
      {"get https://ann:2024/Summer@host.example/x ok", "get https://[removed] ok"},
      {"proxy=http://ann:p@CSEC/w@proxy.example:3128/ status=407", "proxy=http://[removed] status=407"},
      {"proxy http://ann:pa/ss@proxy.example:3128/ set", "proxy http://[removed] set"},
      {"proxy http://ann:pa#ss@proxy.example:3128/ set", "proxy http://[removed] set"},
      {"proxy http://ann:pa?ss@proxy.example:3128", "proxy http://[removed]"},
      {"proxy=\"http://a@b:c/d@proxy.example/p?q#f\" x", "proxy=\"http://[removed] x"},
      {R"(url="http://ann:pa\"ss@proxy.example/" ok)", R"(url="http://[removed] ok)"},
      {R"(url="http://ann:pa"ss@proxy.example/p?q" ok)", R"(url="http://[removed] ok)"},
      {"user only ftp://me@files.example, then", "user only ftp://[removed] then"},
      {"[https://u:p@h.example]", "[https://[removed]"},
      {"get https://u:p@[::1]:8443/a@b ok", "get https://[removed] ok"},
      {"https://u:p@cdn.example/img/logo@2x.png", "https://[removed]"},
      {"get http://localhost:8080/users/@me ok", "get http://[removed] ok"},
      {R"(x http://"a:b@h.example/ y)", "x http://[removed] y"},
      // A '"' after a backslash does not end the search for a later "@"; after two it does.
      {R"(x "http://ann:p@h.example/\"a@b" y)", R"(x "http://[removed] y)"},
      {R"({"u":"http://ann:p@h.example/\\","v":"a@b"})", R"({"u":"http://h.example/\\","v":"a@b"})"},
      // Without an "@" up to the next blank, an authority with a ":" that is no plain host[:port]
      // keeps what comes before it; others keep host and path.
      {"proxy http://ann:pa/ss set me@x.example", "proxy http://ann: set me@x.example"},
      {"see https://example.com: ann@x.example", "see https://example.com: ann@x.example"},
      // A plain host that is not a single label, or one with no "@" after it, stays with its path.
      {R"({"url":"https://*.example.com/x","contact":"ann@example.com"})",
       R"({"url":"https://*.example.com/x","contact":"ann@example.com"})"},
      {"see https://*.example.com/x?sig=1#f me@x.example", "see https://*.example.com/x me@x.example"},
      {"GET https://api.example/v1/search?q=rose@2x ok", "GET https://api.example/v1/search ok"},
      {"https://registry.example/@scope/pkg", "https://registry.example/@scope/pkg"},
      {"https://api.example/u/me@x.example/jobs", "https://api.example/u/me@x.example/jobs"},
      {"get http://[fe80::1%25eth0]:8080/a@b?x=1 ok", "get http://[fe80::1%25eth0]:8080/a@b ok"},
      {"get http://localhost:8080/a?b=1 me@x.example", "get http://localhost:8080/a me@x.example"},
      // An empty authority names no host: "file:///" keeps its path.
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
      // Inside a query or fragment another scheme does not end the address: the query and the
      // fragment go whole, an address inside them with them. Before the query it still does.
      {"x https://a.example/?r=http://b&code=S1 y", "x https://a.example/ y"},
      {"post https://accounts.example/token?code=C&redirect_uri=http://localhost:53682/&client_secret=S1 ok",
       "post https://accounts.example/token ok"},
      {R"({"u":"https:\/\/a.example\/?r=https:\/\/b\/&code=S1"})", R"({"u":"https:\/\/a.example\/"})"},
      {"login https://app.example/login?next=https://app.example/home ok",
       "login https://app.example/login ok"},
      {"see https://h.example/#x=https://u:p@h2.example/ ok", "see https://h.example/ ok"},
      // A JSON escape belongs to the address wherever it stands; inside a query or fragment a
      // backslash ends the address only before a quote.
      {R"({"u":"https://a.example/?a=1\u0026sig=S1"})", R"({"u":"https://a.example/"})"},
      {R"(body="{\"u\":\"https://b.example/k?X-Amz-Credential=AKIA\\u0026X-Amz-Signature=S1\"}" ok)",
       R"(body="{\"u\":\"https://b.example/k\"}" ok)"},
      {R"(x https://b\u00FCcher.example/?sig=S1 y)", R"(x https://b\u00FCcher.example/ y)"},
      {R"(x https://h.example/a\u0026b?sig=S1 y)", R"(x https://h.example/a\u0026b y)"},
      // An address that ends at a quote-like character with an "@" after it before the next blank
      // or unescaped '"' cannot be told from user info.
      {"proxy=http://ann.o'brien:S1@h.example/ x", "proxy=http://[removed] x"},
      {"proxy=http://ann.o<b:S1@h.example/ x", "proxy=http://[removed] x"},
      {R"(x "http://an"n:S1@h.example/" y)", R"(x "http://[removed] y)"},
      {"url='https://h.example/x',user='ann@example.com' ok", "url='https://[removed] ok"},
      // Secrets by name, wherever they stand, in each form.
      {R"({"Authorization":"Basic S1"})", R"({"Authorization":"Basic [removed]"})"},
      {"Authorization=Bearer S1 x", "Authorization=Bearer [removed] x"},
      {"{'X-Api-Key': 'S1', 'n': 1}", "{'X-Api-Key': '[removed]', 'n': 1}"},
      {"form password=S1&user=ann", "form password=[removed]&user=ann"},
      {R"(body="{\"api_key\":\"S1\"}" ok)", R"(body="{\"api_key\":\"[removed]\"}" ok)"},
      {"GET /cb?code=S1&state=xyz HTTP/1.1", "GET /cb?code=[removed]&state=xyz HTTP/1.1"},
      {"GET https://api.example/search?q=red rose&api_key=S1 ok",
       "GET https://api.example/search rose&api_key=[removed] ok"},
      {"Cookie: theme=dark; session=S1", "Cookie: [removed]; session=[removed]"},
      {"X-Amz-Security-Token=S1", "X-Amz-Security-Token=[removed]"},
      {R"(set passphrase="S 1" ok)", R"(set passphrase="[removed]" ok)"},
      {R"({"password" : "pa\"ss", "n": 1})", R"({"password" : "[removed]", "n": 1})"},
      {R"(cb /x?a=1\u0026code=S1 ok)", R"(cb /x?a=1\u0026code=[removed] ok)"},
      {"sort_key=name", "sort_key=[removed]"},
      {"Authorization: Custom S1 sent", "Authorization: [removed] sent"},
      {R"({"Authorization":"Digest username=\"ann\", response=\"S1\"","n":1})",
       R"({"Authorization":"Digest [removed]","n":1})"},
      // The program's own fields and names stay.
      {"import problem code=busy", "import problem code=busy"},
      {"scan failed cause=timeout path=/media/usb/a.pes", "scan failed cause=timeout path=/media/usb/a.pes"},
      {"HttpSession::send refused: 401", "HttpSession::send refused: 401"},
      {"the session ended, key not kept", "the session ended, key not kept"},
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
            kHead +
                "\nOS: macos x86_64 OS 1\nWebView: 2.0\nImport jobs: \n"
                "--- last 200 log lines ---\nset token=[removed]\nnext [removed]");
}

// The seed of a test that draws at random: --gtest_random_seed when given, else `fixed`.
unsigned test_seed(unsigned fixed) {
  const auto given = GTEST_FLAG_GET(random_seed);
  return given != 0 ? static_cast<unsigned>(given) : fixed;
}

// Lines built around one address, for every mix of user, password start, host, path, query,
// fragment and form, the other parts drawn at random: every password, query value and fragment
// value holds the mark "zq", which nothing else holds. The text before the address and after its
// blank stays whole. Queries and fragments hold addresses of their own and JSON escapes ("\u0026",
// doubled as a quoted field doubles it), and user names hold quote-like characters. Passwords
// hold no blank and never start with digits (known limits).
TEST(Diagnostics, NoSecretOfAnAddressSurvivesWhateverItHolds) {
  std::mt19937 rng(test_seed(20250131));
  const auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  const auto pick_char = [&](std::string_view chars) { return chars[rng() % chars.size()]; };
  int marks = 0;
  const auto mark = [&] { return "zq" + std::to_string(marks++); };

  enum User {
    kNoUser,
    kPlainUser,
    kDottedUser,
    kDomainUser,
    kEscapedDomainUser,
    kDottedDomainUser,
    kQuotedUser,  // a quote-like character inside: "ann.o'brien", "a.b<c"
    kUsers
  };
  // How the address is written: as is, inside a JSON string, and with "/" escaped too.
  enum Form { kPlain, kJson, kJsonSlash, kForms };
  const std::string_view password_starts = "z'\"<>`";  // a letter (the mark's) or a quote
  const std::string_view password_chars = "/?#@:%+!$&*=.,;()[]{}~-_'\"<>`";
  const std::string_view user_chars = "abcXY019.+$!~-_";
  const std::string_view user_quotes = "'\"<>`";
  const std::string hosts[] = {"h.example",      "h.example:8443", "localhost",
                               "localhost:8080", "[::1]",          "[::1]:8443",
                               "bücher.example", "*.cdn.example",  R"(b\u00FCcher.example)"};
  const std::string paths[][2] = {{"", "/"},
                                  {"/a/b", "/a/b.png"},
                                  {"/u/me@x.example/", "/img/logo@2x.png"},
                                  {R"(/a\u0026b)", R"(/x\\u00FCy/)"}};
  const std::string schemes[] = {"https", "http", "ftp"};
  // An address inside a query or a fragment, with user info and a query of its own.
  const auto nested = [&] {
    std::string inner = pick(schemes) + "://";
    if (rng() % 2 == 0) inner += "u:" + mark() + "@";
    inner += pick(std::array{"h2.example", "localhost:53682", "[::1]"});
    inner += pick(std::array{"", "/", "/cb"});
    if (rng() % 2 == 0) inner += "?sig=" + mark();
    return inner;
  };
  const std::string before[] = {"",  "get ",         "url=\"", "proxy='", "(see ",
                                "[", "{\"next\":\"", "<",      "x=`",     "urls=https://h0.example/,"};
  const std::string after[] = {"", "\"", "'", ")", "]", "\"}", ">", ",", ".", "`", ":", "?"};
  const std::string rest[] = {
      "ok",      "me@x.example", R"("user":"ann@example.com"})", "status=407", "see https://h2.example/a@b",
      "rose@2x", "(x@y)"};

  int lines = 0, wrong = 0;
  for (int user = 0; user < kUsers; ++user)
    for (std::size_t start = 0; start < password_starts.size(); ++start)
      for (const auto& host : hosts)
        for (const auto& path : paths)
          for (int query = 0; query < 6; ++query)
            for (int fragment = 0; fragment < 4; ++fragment)
              for (int form = 0; form < kForms; ++form) {
                const bool domain =
                    user == kDomainUser || user == kEscapedDomainUser || user == kDottedDomainUser;
                // A raw '"' in a password after a domain user, or after an "@" of its own, ends
                // the search for a later "@": a known limit.
                if (user == kNoUser && start > 0) continue;
                const bool quoted_user = user == kQuotedUser;
                if (form == kPlain && (domain || quoted_user) && password_starts[start] == '"') continue;
                std::string info;
                if (user != kNoUser) {
                  std::string name;
                  for (auto n = 1 + rng() % 5; n > 0; --n) name += pick_char(user_chars);
                  if (user == kDottedUser) name += ".b";
                  if (user == kDomainUser) name = "CORP\\" + name;
                  if (user == kEscapedDomainUser) name = "CORP\\\\" + name;
                  if (user == kDottedDomainUser) name = "corp.example\\" + name;
                  if (quoted_user) name += "." + name + pick_char(user_quotes) + name;
                  std::string password;
                  if (start > 0) password += password_starts[start];
                  password += mark();
                  for (auto pieces = rng() % 5; pieces > 0; --pieces) {
                    for (auto n = 1 + rng() % 3; n > 0; --n) {
                      char c = pick_char(password_chars);
                      const bool after_at = password.find('@') != std::string::npos;
                      if (c == '"' && form == kPlain && (domain || quoted_user || after_at)) c = '\'';
                      password += c;
                    }
                    password += mark();
                  }
                  info = name + ":" + password + "@";
                }
                std::string address = info + host + pick(path);
                if (query == 1) address += "?sig=" + mark();
                if (query == 2) address += "?email=ann@example.com&token=" + mark() + "&q=rose@2x";
                if (query == 3) address += "?r=" + nested() + "&code=" + mark();
                if (query == 4) address += R"(?a=1\u0026sig=)" + mark();
                if (query == 5) address += R"(?a=1\\u0026sig=)" + mark() + "&r=" + nested();
                if (fragment == 1) address += "#" + mark();
                if (fragment == 2) address += "#a@" + mark();
                if (fragment == 3) address += "#r=" + nested();
                std::string written = "://";
                if (form != kPlain) {
                  std::string escaped;
                  for (const char c : written + address) {
                    if (c == '\\' || c == '"') escaped += '\\';
                    if (c == '/' && form == kJsonSlash) escaped += '\\';
                    escaped += c;
                  }
                  written = std::move(escaped);
                } else {
                  written += address;
                }
                const std::string head = pick(before) + pick(schemes);
                const std::string tail = " " + pick(rest);
                const std::string line = head + written + pick(after) + tail;
                const std::string out = clean_log_line(line);
                ++lines;
                if (out.find("zq") == std::string::npos && out.starts_with(head) && out.ends_with(tail))
                  continue;
                if (++wrong <= 10) ADD_FAILURE() << line << "\n" << out;
              }
  EXPECT_EQ(wrong, 0) << "of " << lines << " lines";
}

// Lines holding one secret under a secret name, in each form it is written in, its value drawn at
// random around the mark "zq" (quoted values may hold blanks, the other quote, escaped quotes and
// backslashes; unquoted ones no character that ends them), some after an auth scheme word. No
// mark stays, and the text before the value and after it stays whole; a parameter list goes to
// the line's end.
TEST(Diagnostics, NoSecretUnderASecretNameSurvives) {
  std::mt19937 rng(test_seed(20250201));
  const auto pick = [&](const auto& options) { return options[rng() % std::size(options)]; };
  const auto pick_char = [&](std::string_view chars) { return chars[rng() % chars.size()]; };
  int marks = 0;
  const auto mark = [&] { return "zq" + std::to_string(marks++); };
  // `text` inside a string quoted with `quote`: the quote and the backslash escaped.
  const auto escaped = [](std::string_view text, char quote = '"') {
    std::string out;
    for (const char c : text) {
      if (c == '\\' || c == quote) out += '\\';
      out += c;
    }
    return out;
  };

  const std::string names[] = {
      "password",  "api_key",     "X-Api-Key", "client_secret", "X-Amz-Security-Token", "Cookie",
      "sessionId", "SID",         "passwd",    "db.pwd",        "passphrase",           "X-Amz-Signature",
      "sig",       "credentials", "auth",      "access.token",  "Authorization",        "Proxy-Authorization",
      "Set-Cookie"};
  enum Form { kEquals, kColon, kJson, kJsonBlanks, kPython, kEqualsQuoted, kEscapedJson, kCode, kForms };
  const std::string_view unquoted_chars = "abcXY019-_.~+/=:@!$*%";
  const std::string_view credential_chars = "abcXY019-_.~+/";
  const std::string_view quoted_chars = "abc019 &;,<>)]}#'\"\\=:@/`";
  const std::string schemes[] = {"Basic", "Bearer", "Digest", "Negotiate", "NTLM", "bearer"};
  const std::string heads[] = {"", "x ", "form ", "(", "set ", "{\"n\":1,", "body=\"{"};
  // What follows a value without quotes: it starts with a character that ends the value.
  const std::string unquoted_tails[] = {"",  " ok", "&user=ann", "; theme=dark", ", n=1",
                                        ")", "]",   "}",         "#f",           "<x>"};
  const std::string quoted_tails[] = {"", " ok", "}", ", \"n\": 1}", ",'n':1}"};

  int lines = 0, wrong = 0;
  for (int form = 0; form < kForms; ++form)
    for (const auto& name : names)
      for (int kind = 0; kind < 4; ++kind)  // plain, after a scheme word, a parameter list, token68
        for (int n = 0; n < 20; ++n) {
          if (form == kCode && name != names[0]) continue;  // one name: "code"
          const bool quoted = form == kJson || form == kJsonBlanks || form == kPython ||
                              form == kEqualsQuoted || form == kEscapedJson;
          const bool authorization = form != kCode && name.ends_with("Authorization");
          if (kind == 2 && quoted) continue;  // a parameter list in quotes is drawn as plain text
          if (!quoted && kind == 0 && authorization) continue;  // its first word is read as a scheme
          // The value: the words that stay (a scheme word and blanks) and the secret.
          std::string stays, secret;
          if (kind == 1 || kind == 3) stays = pick(schemes) + std::string(1 + rng() % 2, ' ');
          if (kind == 2) {
            stays = "Digest ";
            secret = "username=\"ann\", realm=\"r y\", response=\"" + mark() + "\"";
          } else {
            secret = mark();
            const std::string_view chars =
                !quoted ? (kind == 0 ? unquoted_chars : credential_chars) : quoted_chars;
            for (auto pieces = rng() % 4; pieces > 0; --pieces) {
              for (auto k = 1 + rng() % 3; k > 0; --k) secret += pick_char(chars);
              secret += mark();
            }
            if (kind == 3) secret += std::string(rng() % 3, '=');
          }
          std::string before, after;  // the name and its separator; the closing quote
          switch (form) {
            case kEquals:
              before = name + "=";
              break;
            case kColon:
              before = name + ":" + std::string(rng() % 2, ' ');
              break;
            case kJson:
              before = "\"" + name + "\":\"", after = "\"", secret = escaped(secret);
              break;
            case kJsonBlanks:
              before = "\"" + name + "\" : \"", after = "\"", secret = escaped(secret);
              break;
            case kPython:
              before = "'" + name + "': '", after = "'", secret = escaped(secret, '\'');
              break;
            case kEqualsQuoted:
              before = name + "=\"", after = "\"", secret = escaped(secret);
              break;
            case kEscapedJson:
              before = R"(\")" + name + R"(\":\")", after = R"(\")", secret = escaped(escaped(secret));
              break;
            default:
              before = pick(std::array{"GET /cb?", "x=1&", R"(/cb?a=1\u0026)"}) + std::string("code=");
              break;
          }
          const std::string head = pick(heads) + before + stays;
          const std::string tail =
              kind == 2 ? "" : after + (quoted ? pick(quoted_tails) : pick(unquoted_tails));
          const std::string line = head + secret + tail;
          const std::string out = clean_log_line(line);
          ++lines;
          if (out.find("zq") == std::string::npos && out.starts_with(head) && out.ends_with(tail)) continue;
          if (++wrong <= 10) ADD_FAILURE() << line << "\n" << out;
        }
  EXPECT_EQ(wrong, 0) << "of " << lines << " lines";
}

TEST(Diagnostics, EmptyValuesStillMakeAReport) {
  test::TempDir dir;
  shell::FakeApp app;
  EXPECT_EQ(diagnostics_report(app, dir / "missing", "", ""),
            kHead +
                "\nOS: macos x86_64 \nWebView: \nImport jobs: \n"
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
      // Bytes that are no UTF-8 are replaced; the file's lines count as any other's.
      {"newest not UTF-8", {{day1, "older\n"}, {day2, "bad \xff\n"}}, "older\nbad \xEF\xBF\xBD"},
      {"the day of a crash: its last character cut",
       {{day1, numbered("o", 1, 10)}, {day2, numbered("n", 1, 3) + "copy path=/home/ann/Caf\xc3"}},
       joined("o", 1, 10) + "\n" + joined("n", 1, 3) + "\ncopy path=/home/ann/Caf\xEF\xBF\xBD"},
      {"one Latin-1 byte among 300 lines",
       {{day1, "never\n"}, {day2, numbered("a", 1, 150) + "caf\xe9\r\n" + numbered("b", 1, 149)}},
       joined("a", 101, 150) + "\ncaf\xEF\xBF\xBD\n" + joined("b", 1, 149)},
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

std::string ascii_only(std::string_view s) {
  std::string out;
  for (const char c : s)
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  return out;
}

// Log files of random bytes, UTF-8 or not: the report reads them as they stand. Its log text is
// UTF-8, holds as many lines as the files give from the newest on (at most 200), and each line
// keeps every ASCII byte of its line in the file. Takes --gtest_random_seed.
TEST(Diagnostics, LogFilesOfAnyBytesGiveTheirLines) {
  std::mt19937 rng(test_seed(20261218));
  const std::string alphabet[] = {"a",        "b",    " ",    "\n",       "\n",
                                  "\r",       "\xc3", "\xa9", "\xc3\xa9", "\xe2\x82\xac",
                                  "\xe2\x82", "\xff", "\x80", "\xf0\x9f", "\xed\xa0\x80",
                                  "\xc0\xaf"};
  int wrong = 0;
  for (int round = 0; round < 300; ++round) {
    test::TempDir dir;
    const int files = 1 + static_cast<int>(rng() % 3);
    std::vector<std::string> lines;  // of the files read, in order, a carriage return before a line feed gone
    std::vector<std::string> contents;
    for (int f = 0; f < files; ++f) {
      std::string content;
      const std::size_t pieces = rng() % 400;
      for (std::size_t i = 0; i < pieces; ++i) content += alphabet[rng() % std::size(alphabet)];
      contents.push_back(content);
      dir.write("loomvault.2025-01-0" + std::to_string(f + 1) + ".log", content);
    }
    for (int f = files - 1; f >= 0 && lines.size() < kLogLines; --f) {
      std::vector<std::string> own;
      std::size_t at = 0;
      while (at < contents[f].size()) {
        std::size_t nl = contents[f].find('\n', at);
        if (nl == std::string::npos) nl = contents[f].size();
        std::string line = contents[f].substr(at, nl - at);
        if (nl < contents[f].size() && line.ends_with('\r')) line.pop_back();
        own.push_back(line);
        at = nl + 1;
      }
      lines.insert(lines.begin(), own.begin(), own.end());
    }
    if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
    const std::string text = log_text(dir.path());
    std::vector<std::string> got;
    for (std::size_t at = 0; !lines.empty() && at <= text.size();) {
      const std::size_t nl = std::min(text.find('\n', at), text.size());
      got.push_back(text.substr(at, nl - at));
      at = nl + 1;
    }
    bool same = utf8::is_valid(text) && got.size() == lines.size();
    for (std::size_t i = 0; same && i < got.size(); ++i) same = ascii_only(got[i]) == ascii_only(lines[i]);
    if (!same && ++wrong <= 3) ADD_FAILURE() << "round " << round << ": " << testing::PrintToString(text);
  }
  EXPECT_EQ(wrong, 0) << "of 300 rounds";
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
  EXPECT_TRUE(app.fake_clipboard.writes[0].starts_with(kHead + "\nOS: macos x86_64 "));
  EXPECT_NE(app.fake_clipboard.writes[0].find("\nImport jobs: \n--- last 200 log lines ---\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lv::diag
