/*
 * Tests the record readers in three ways. A table pairs JSON texts with an expectation, built by
 * `reads` or `refuses`, and one parameterised test runs each row. The create-job tests parse a
 * plain JSON value first, because that is what `read_create_job_reply` takes, and check which of
 * the two records was chosen. The ticket tests run `read_plain` beside `strict_tickets`, which
 * goes around it, to show that both readers agree where the quick one answers and that it declines
 * the other forms listed.
 */
#include "records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

namespace lv {
namespace {

// Builds an expectation that the text is read and that `check` holds for the record. `T` is
// deduced from the function pointer, and the `std::string_view` parameter also picks the right
// overload of `read_counts`, which exists for a parsed value too.
template <class T, class F>
std::function<bool(std::string_view)> reads(std::expected<T, json::Error> (*reader)(std::string_view),
                                            F check) {
  return [reader, check](std::string_view text) {
    auto r = reader(text);
    if (!r) {
      // Reports the reader's own error; the false returned afterwards makes `RecordTable` fail as
      // well and print the row's name and text.
      ADD_FAILURE() << "unexpected refusal: " << r.error().to_string();
      return false;
    }
    return check(*r);
  };
}

// Accepts whatever error the reader gives. A row meant to fail for one reason must therefore be
// valid in all other respects, or it proves nothing about that reason.
template <class T>
std::function<bool(std::string_view)> refuses(std::expected<T, json::Error> (*reader)(std::string_view)) {
  return [reader](std::string_view text) { return !reader(text).has_value(); };
}

// A member without the outer braces, to be spliced into larger objects. It is a plain character
// pointer, so one side of each "+" has to be a `std::string`.
constexpr auto kCounts = R"("counts":{"total":3,"toSend":1,"toLink":1,"verified":1,"failed":0})";

// `name` ends up in the test's name, so it has to stay unique after its punctuation and spaces
// have been replaced.
struct RecordCase {
  const char* name;
  std::string text;
  std::function<bool(std::string_view)> expect;
};

class RecordTable : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordTable, Reads) {
  const RecordCase& c = GetParam();
  EXPECT_TRUE(c.expect(c.text)) << c.name << ": " << c.text;
}

// Most refused rows change one thing in a readable text: a missing key, a repeated key, another
// letter case, a fraction or an exponent. Numbers are judged by how they are written, so 3.0 and
// 1e2 are refused although their values are whole.
const RecordCase kCases[] = {
    {"counts", R"({"total":3,"toSend":1,"toLink":2,"verified":0,"failed":4})",
     reads(
         &read_counts,
         [](const Counts& c) { return c.total == 3 && c.to_send == 1 && c.to_link == 2 && c.failed == 4; })},
    {"counts as array", R"([3,1,2,0,4])",
     reads(&read_counts, [](const Counts& c) { return c.to_link == 2 && c.failed == 4; })},
    {"counts array of wrong length", R"([3,1,2,0])", refuses(&read_counts)},
    {"counts negative", R"({"total":3,"toSend":1,"toLink":2,"verified":-1,"failed":4})",
     refuses(&read_counts)},
    {"counts float", R"({"total":3.0,"toSend":1,"toLink":2,"verified":0,"failed":4})", refuses(&read_counts)},
    {"counts exponent", R"({"total":1e2,"toSend":1,"toLink":2,"verified":0,"failed":4})",
     refuses(&read_counts)},
    {"counts missing field", R"({"total":3,"toSend":1,"toLink":2,"verified":0})", refuses(&read_counts)},
    {"counts key twice", R"({"total":3,"total":3,"toSend":1,"toLink":2,"verified":0,"failed":4})",
     refuses(&read_counts)},
    {"counts key case", R"({"Total":3,"toSend":1,"toLink":2,"verified":0,"failed":4})",
     refuses(&read_counts)},
    {"counts second object", R"({"total":3,"toSend":1,"toLink":2,"verified":0,"failed":4} {})",
     refuses(&read_counts)},
    {"counts white space", " \t\r\n{\"total\":0,\"toSend\":0,\"toLink\":0,\"verified\":0,\"failed\":0}\n ",
     reads(&read_counts, [](const Counts& c) { return c.total == 0; })},
    {"undeclared keys skipped",
     R"({"x":[1,{"y":null}],"total":1,"toSend":0,"toLink":0,"verified":1,"failed":0,"z":null})",
     reads(&read_counts, [](const Counts& c) { return c.verified == 1; })},
    {"ticket idx -1", R"({"items":[{"idx":-1,"aadObjectId":"o","encryptedSize":37,"putUrl":"https://h/p"}]})",
     reads(&read_tickets,
           [](const R& r) {
             // `idx` is signed, so -1 must be read here, although the plain ticket reader accepts
             // digits only.
             return r.items.size() == 1 && r.items[0].idx == -1 && r.items[0].aad_object_id == "o" &&
                    r.items[0].encrypted_size == 37 && r.items[0].put_url == "https://h/p";
           })},
    {"ticket idx beyond i64",
     R"({"items":[{"idx":9223372036854775808,"aadObjectId":"o","encryptedSize":37,"putUrl":"u"}]})",
     refuses(&read_tickets)},
    {"ticket as array inside", R"({"items":[[0,"o",37,"u"]]})",
     reads(&read_tickets, [](const R& r) { return r.items.size() == 1 && r.items[0].put_url == "u"; })},
    {"no tickets", R"({"items":[]})", reads(&read_tickets, [](const R& r) { return r.items.empty(); })},
    {"outcome without reason",
     std::string(R"({"outcomes":[{"idx":0,"result":"verified"},{"idx":1,"result":"retry","reason":null},)") +
         R"({"idx":2,"result":"failed","reason":"bad"}],)" + kCounts + R"(,"finished":false})",
     reads(&read_complete_result,
           [](const CompleteResult& r) {
             // The three outcomes cover the three states of an optional key: missing, null and
             // given. The first two must look the same afterwards.
             return r.outcomes.size() == 3 && !r.outcomes[0].reason && !r.outcomes[1].reason &&
                    r.outcomes[2].reason == "bad" && !r.finished && r.counts.total == 3;
           })},
    {"outcome without result", std::string(R"({"outcomes":[{"idx":0}],)") + kCounts + R"(,"finished":true})",
     refuses(&read_complete_result)},
    {"finished not boolean", std::string(R"({"outcomes":[],)") + kCounts + R"(,"finished":"true"})",
     refuses(&read_complete_result)},
    {"job status",
     std::string(R"({"status":"done",)") + kCounts + R"(,"summary":{"added":1,"duplicates":2,"failed":3}})",
     reads(&read_job_status,
           [](const JobStatus& s) {
             // `summary.failed` is 3 while `kCounts` holds 0 for its own `failed`, so mixing up
             // the two objects would show.
             return s.status == "done" && s.summary.added == 1 && s.summary.duplicates == 2 &&
                    s.summary.failed == 3;
           })},
    {"job status without summary", std::string(R"({"status":"done",)") + kCounts + "}",
     refuses(&read_job_status)},
    {"usb page, no total, empty next",
     R"({"dataKey":"AAAA","items":[{"fileId":"f","name":"a.pes","designer":"","project":"p","folder":"",)"
     R"("size":5,"sha256":"ab","aadObjectId":"o","getUrl":"https://h/g","extra":{}}],"next":""})",
     reads(&read_usb_page,
           [](const UsbPage& p) {
             // The item also carries an undeclared "extra" key that must be skipped. The empty
             // `next` has to be present and empty, not absent.
             return p.items.size() == 1 && p.items[0].designer.empty() && p.items[0].size == 5 && !p.total &&
                    p.next == std::optional<std::string>("");
           })},
    {"usb page, null total and next", R"({"dataKey":"k","items":[],"total":null,"next":null})",
     reads(&read_usb_page, [](const UsbPage& p) { return !p.total && !p.next; })},
    {"usb page with total", R"({"dataKey":"k","items":[],"total":{"files":2,"bytes":9}})",
     reads(&read_usb_page,
           [](const UsbPage& p) { return p.total && p.total->files == 2 && p.total->bytes == 9; })},
    {"usb total without bytes", R"({"dataKey":"k","items":[],"total":{"files":2}})", refuses(&read_usb_page)},
    {"usb item designer null",
     R"({"dataKey":"k","items":[{"fileId":"f","name":"a","designer":null,"project":"p","folder":"",)"
     R"("size":5,"sha256":"ab","aadObjectId":"o","getUrl":"g"}]})",
     refuses(&read_usb_page)},
    {"err body empty", "{}", reads(&read_err_body, [](const ErrBody& b) { return !b.error && !b.message; })},
    {"err body null error", R"({"error":null,"message":"m"})",
     reads(&read_err_body, [](const ErrBody& b) { return !b.error && b.message == "m"; })},
    {"err body numeric error", R"({"error":5,"message":"m"})", refuses(&read_err_body)},
    {"err body html", "<html>oops</html>", refuses(&read_err_body)},
    {"skipped", R"({"byKind":{"too_large":2,"same_name":1,"too_large":5}})",
     reads(&read_skipped,
           [](const Skipped& s) {
             // "too_large" comes twice, with 2 and then 5, and the last one counts. "same_name" is
             // first because the map sorts by key, not by arrival.
             return s.by_kind.size() == 2 && s.by_kind.at("too_large") == 5 &&
                    s.by_kind.begin()->first == "same_name";
           })},
    {"skipped empty map", R"({"byKind":{}})",
     reads(&read_skipped, [](const Skipped& s) { return s.by_kind.empty(); })},
    {"skipped without byKind", "{}", refuses(&read_skipped)},
    {"empty text", "", refuses(&read_skipped)},
};

// GoogleTest allows only letters, digits and underscores in these names, so "counts as array"
// becomes "counts_as_array". Two rows whose names differ just in punctuation would collide.
INSTANTIATE_TEST_SUITE_P(Records, RecordTable, ::testing::ValuesIn(kCases), [](const auto& param_info) {
  std::string n = param_info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// The members of a created job without braces and without `ok`. Each test puts its own `ok` in
// front, with the comma that joins it to these.
const char* kCreatedFields = R"("jobId":"j1","plan":"pro","dataKey":"AAAA","chunkSize":1048576,)"
                             R"("counts":{"total":1,"toSend":1,"toLink":0,"verified":0,"failed":0})";

TEST(CreateJobReply, OkTrueReadsJobCreated) {
  auto r = read_create_job_reply(nlohmann::json::parse(std::string(R"({"ok":true,)") + kCreatedFields + "}"));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(std::holds_alternative<JobCreated>(*r));
  const auto& c = std::get<JobCreated>(*r);
  EXPECT_EQ(c.job_id, "j1");
  EXPECT_EQ(c.plan, "pro");
  EXPECT_EQ(c.data_key, "AAAA");
  // 1048576 is sent as a JSON integer and must arrive unchanged.
  EXPECT_EQ(c.chunk_size, 1048576u);
  EXPECT_EQ(c.counts.total, 1u);
}

TEST(CreateJobReply, AnythingButOkTrueReadsRefused) {
  const std::string refusal =
      R"("code":"plan_limit","needed":10,"available":4,"plan":"free","message":"Too big")";
  // Each variant brings its own comma, or is empty for a missing `ok`. The string "true" and the
  // number 1 are there to show that only the JSON value true selects `JobCreated`.
  for (const std::string ok : {"", R"("ok":false,)", R"("ok":"true",)", R"("ok":1,)"}) {
    auto r = read_create_job_reply(nlohmann::json::parse("{" + ok + refusal + "}"));
    ASSERT_TRUE(r.has_value()) << ok;
    // Must stop the test on failure, since `std::get` below would throw if the other record were
    // held.
    ASSERT_TRUE(std::holds_alternative<Refused>(*r)) << ok;
    const auto& f = std::get<Refused>(*r);
    EXPECT_EQ(f.code, "plan_limit");
    EXPECT_EQ(f.needed, 10u);
    EXPECT_EQ(f.available, 4u);
    EXPECT_EQ(f.plan, "free");
    EXPECT_EQ(f.message, "Too big");
  }
}

// The array with "j1" fails because its second place is `needed` in `Refused`, where "pro" is not
// a number. The last array fits `Refused` by position and so is read.
TEST(CreateJobReply, ChosenRecordUnreadableIsNotRetriedAsTheOther) {
  // ok false with the fields of JobCreated: read as Refused, which lacks `code`.
  EXPECT_FALSE(
      read_create_job_reply(nlohmann::json::parse(std::string(R"({"ok":false,)") + kCreatedFields + "}")));
  // ok true lacking a JobCreated field is not read as a refusal either.
  EXPECT_FALSE(read_create_job_reply(
      nlohmann::json::parse(R"({"ok":true,"code":"c","needed":1,"available":1,"plan":"p","message":"m"})")));
  // JobCreated is read from an object only; an array answer is read as Refused.
  EXPECT_FALSE(read_create_job_reply(nlohmann::json::parse(R"(["j1","pro","AAAA",1,[1,1,0,0,0]])")));
  auto arr = read_create_job_reply(nlohmann::json::parse(R"(["c",1,2,"p","m"])"));
  ASSERT_TRUE(arr.has_value());
  // The places are code, needed, available, plan, message, so the 2 in third place is `available`.
  EXPECT_EQ(std::get<Refused>(*arr).available, 2u);
}

TEST(CreateJobReply, RepeatedKeyOfThePlainValueKeepsTheLast) {
  // The plain value was parsed with "last key wins": {"ok":false,"ok":true,...} is created.
  auto r = read_create_job_reply(
      nlohmann::json::parse(std::string(R"({"ok":false,"ok":true,)") + kCreatedFields + "}"));
  // The earlier `ok` was already dropped by the parse, so the reader sees a single true.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(std::holds_alternative<JobCreated>(*r));
}

// Passing a parsed value selects the other `read_counts` overload. The 2.5 shows that going
// through a plain value does not round a fraction to fit an integer field.
TEST(Counts, ReadsFromAPlainValue) {
  auto c = read_counts(nlohmann::json::parse(R"({"total":2,"toSend":0,"toLink":0,"verified":2,"failed":0})"));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->verified, 2u);
  EXPECT_FALSE(
      read_counts(nlohmann::json::parse(R"({"total":2.5,"toSend":0,"toLink":0,"verified":2,"failed":0})")));
}

// What the strict reader alone makes of a tickets answer.
std::expected<R, json::Error> strict_tickets(std::string_view text) {
  // Parses to a `json::Value` and reads that, without calling `read_plain`. This makes the result
  // an independent yardstick for `read_tickets`.
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  R out;
  if (auto e = json::read_value(*v, out)) return std::unexpected(*e);
  return out;
}

// Compares position by position, so the same tickets in another order count as different. A field
// added to `Ticket` must be added here too, or a difference in it would go unnoticed.
bool same_tickets(const R& a, const R& b) {
  // Has to come first: the loop runs over the length of `a` and indexes `b` with it.
  if (a.items.size() != b.items.size()) return false;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    const Ticket &x = a.items[i], &y = b.items[i];
    if (x.idx != y.idx || x.aad_object_id != y.aad_object_id || x.encrypted_size != y.encrypted_size ||
        x.put_url != y.put_url)
      return false;
  }
  return true;
}

TEST(Tickets, ThePlainFormIsReadQuicklyAndAsTheStrictReaderReadsIt) {
  // The second ticket gives its keys in another order and holds the largest values that fit,
  // 18446744073709551615 for the unsigned size and 9223372036854775807 for the signed `idx`, along
  // with an empty text. One more in either number must be refused, which the next test covers.
  const std::string two =
      R"({"items":[{"idx":0,"aadObjectId":"obj-j-0-1","encryptedSize":16433,"putUrl":"https://h:1/storage/put/ab?x=1&y=%20"},)"
      R"({"putUrl":"u","encryptedSize":18446744073709551615,"idx":9223372036854775807,"aadObjectId":""}]})";
  for (const std::string& text : {two, std::string(R"({"items":[]})")}) {
    // The null pointer only names the record type for the overload and is not dereferenced.
    auto quick = read_plain(text, static_cast<const R*>(nullptr));
    ASSERT_TRUE(quick.has_value()) << text;
    auto strict = strict_tickets(text);
    ASSERT_TRUE(strict.has_value()) << text;
    EXPECT_TRUE(same_tickets(*quick, *strict)) << text;
  }
  // The same text through the public reader, which must give what the direct calls gave.
  auto r = read_tickets(two);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->items[1].put_url, "u");
  EXPECT_EQ(r->items[1].encrypted_size, 18446744073709551615u);
}

TEST(Tickets, AnyOtherFormIsLeftToTheStrictReader) {
  const auto ticket = [](std::string_view fields) { return R"({"items":[{)" + std::string(fields) + "}]}"; };
  // Leaves out `idx`, so a row can put its own variant in front. Used alone it is the row with a
  // missing key.
  const std::string base = R"("aadObjectId":"o","encryptedSize":37,"putUrl":"u")";
  const std::string cases[] = {
      ticket(R"("idx":1,"aadObjectId":"o\"q","encryptedSize":37,"putUrl":"u")"),    // escaped quote: read
      ticket(R"("idx":1,"aadObjectId":"\u00e9","encryptedSize":37,"putUrl":"u")"),  // escape: read
      ticket("\"idx\":1,\"aadObjectId\":\"\xc3\xa9\",\"encryptedSize\":37,\"putUrl\":\"u\""),  // UTF-8: read
      ticket(
          "\"idx\":1,\"aadObjectId\":\"\xff\",\"encryptedSize\":37,\"putUrl\":\"u\""),  // bad UTF-8: refused
      ticket("\"idx\":1,\"aadObjectId\":\"a\tb\",\"encryptedSize\":37,\"putUrl\":\"u\""),  // raw tab: refused
      ticket(R"("idx":-1,)" + base),                                                       // negative: read
      ticket(R"("idx":01,)" + base),                   // leading zero: refused
      ticket(R"("idx":9223372036854775808,)" + base),  // beyond i64: refused
      ticket(R"("idx":1,"aadObjectId":"o","encryptedSize":18446744073709551616,"putUrl":"u")"),  // beyond u64
      ticket(R"("idx":1.0,)" + base),                      // fraction: refused
      ticket(R"("idx":1,"idx":2,)" + base),                // key twice: refused
      ticket(base),                                        // key missing: refused
      ticket(R"("idx":1,"extra":[1],)" + base),            // undeclared key: read
      ticket(R"("idx": 1,)" + base),                       // white space: read
      R"({"items":[[1,"o",37,"u"]]})",                     // ticket as an array: read
      R"({"items":[{"idx":1,)" + base + "}],\"more\":1}",  // undeclared top key: read
      R"({"items":[{"idx":1,)" + base + "}]} ",            // trailing space: read
      R"({"items":[{"idx":1,)" + base + "}]}x",            // trailing bytes: refused
      R"({"items":[{"idx":1,)" + base + "},]}",            // trailing comma: refused
      R"({"items":[{"idx":1,)" + base + "}]",              // cut short: refused
  };
  for (const std::string& text : cases) {
    // Declining is not an error. It only means that the text needs the other reader, which may
    // still accept it.
    EXPECT_FALSE(read_plain(text, static_cast<const R*>(nullptr)).has_value()) << text;
    auto strict = strict_tickets(text);
    auto r = read_tickets(text);
    // Stops here when the verdicts differ, so that `*strict` below is used only when it holds a
    // value.
    ASSERT_EQ(r.has_value(), strict.has_value()) << text;
    if (r) {
      EXPECT_TRUE(same_tickets(*r, *strict)) << text;
    }
  }
  // The loop only shows that two readers agree, which they would also do if both were wrong. These
  // four fix the verdict itself for the escaped quote, bad UTF-8, negative `idx` and repeated key.
  // They go by position, so new rows belong at the end of the table.
  EXPECT_TRUE(read_tickets(cases[0]).has_value());
  EXPECT_FALSE(read_tickets(cases[3]).has_value());
  EXPECT_TRUE(read_tickets(cases[5]).has_value());
  EXPECT_FALSE(read_tickets(cases[10]).has_value());
}

}  // namespace
}  // namespace lv
