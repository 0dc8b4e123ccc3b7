/*
 * Exercises the strict reader from text to record. Sample, with its own read_value built on
 * Fields, stands for a caller's record type, and read_record finds that overload by argument
 * lookup. The tests cover which texts are accepted, the values read from the object and array
 * forms, error positions, the depth limit, repeated keys and conversion to and from
 * nlohmann::json.
 */
#include "util/json_strict.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lv::json {
namespace {

struct Sample {
  std::uint64_t count = 0;
  std::optional<std::string> note;
  std::int64_t delta = 0;
};

// The names are listed in array order, so `[7,null,-1]` gives count 7, no note and delta -1.
std::optional<Error> read_value(const Value& v, Sample& out) {
  Fields f(v, {"count", "note", "delta"});
  f.req("count", out.count);
  f.opt("note", out.note);
  f.req("delta", out.delta);
  return f.finish();
}

struct RecordCase {
  std::string_view text;
  // Matched as a part of the message, so the parser's own wording around it may vary.
  std::string_view error;  // empty: reads
};

TEST(StrictJson, RecordReadingRules) {
  const RecordCase cases[] = {
      {R"({"count":1,"note":"n","delta":-2})", ""},
      {R"({"count":1,"delta":2})", ""},
      {R"({"count":1,"note":null,"delta":2})", ""},
      {R"({"count":1,"delta":2,"x":[1,{"y":null}],"x":"again","z":1.5})", ""},  // undeclared keys skipped
      {"{\"count\":1,\"delta\":2}\n\t \r\n", ""},                               // trailing white space
      {R"([7,null,-1])", ""},                                                   // array form
      {R"({"count":1,"count":2,"delta":2})", "duplicate field `count`"},
      {R"({"delta":2})", "missing field `count`"},
      {R"({"count":1.0,"delta":2})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"count":1e2,"delta":2})", "invalid type: floating point `1e2`, expected u64"},
      {R"({"count":-1,"delta":2})", "invalid value: integer `-1`, expected u64"},
      {R"({"count":18446744073709551616,"delta":2})", "expected u64"},
      {R"({"count":1,"delta":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"count":"1","delta":2})", "invalid type: string \"1\", expected u64"},
      {R"({"count":1,"note":5,"delta":2})", "invalid type: integer `5`, expected a string"},
      {R"([7,null])", "invalid length 2, expected 3 values"},
      {R"("text")", "expected a record"},
      {R"({"count":1,"delta":2} {})", "trailing characters"},
      {R"({"count":1,"delta":2}x)", "trailing characters"},
      {R"({"count":1,"delta":)", "syntax error"},
  };
  for (const auto& c : cases) {
    auto r = read_record<Sample>(c.text);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a good result.
      EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().to_string();
    } else {
      // An assertion, because the lines below call error(), which needs a failed result. It ends
      // the whole test, so later cases do not run.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_NE(r.error().message.find(c.error), std::string::npos)
          << c.text << " gave " << r.error().message;
      EXPECT_GT(r.error().line, 0u);
    }
  }
}

TEST(StrictJson, ReadsValuesOfBothForms) {
  auto obj = read_record<Sample>(R"({"delta":-5,"note":"hi","count":3})");
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->count, 3u);
  EXPECT_EQ(obj->note, "hi");
  EXPECT_EQ(obj->delta, -5);
  // The largest int64 is parsed as unsigned and must still pass the range check for delta.
  auto arr = read_record<Sample>(R"([4,"a",9223372036854775807])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->count, 4u);
  EXPECT_EQ(arr->note, "a");
  EXPECT_EQ(arr->delta, 9223372036854775807);
}

TEST(StrictJson, ErrorsNameLineAndColumn) {
  auto trailing = parse_strict("{\n  \"a\": 1\n} x");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().to_string(), "trailing characters at line 3 column 3");

  auto bad = parse_strict("{\n  \"a\": tru\n}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line, 2u);

  auto missing = read_record<Sample>("{\n\"delta\": 1\n}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line, 3u);
  EXPECT_EQ(missing.error().message, "missing field `count`");

  EXPECT_FALSE(parse_strict(""));
  EXPECT_FALSE(parse_strict("   "));

  // Nesting is bounded, so hostile input cannot exhaust the stack.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_strict(nested(100)));
  // Parsing stops at the 129th bracket, long before the text ends.
  auto deep = parse_strict(nested(20000));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(StrictJson, MapsKeepLastValueAndPlainConversion) {
  auto v = parse_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  std::map<std::string, std::uint64_t> m;
  // read_value returns an error or nothing, so an empty result means success.
  EXPECT_FALSE(read_value(*v, m).has_value());
  EXPECT_EQ(m, (std::map<std::string, std::uint64_t>{{"a", 3}, {"b", 2}}));
  EXPECT_EQ(to_plain(*v), nlohmann::json::parse(R"({"a":3,"b":2})"));
  ASSERT_NE(v->find_last("a"), nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(v->find_last("a")->data), 3u);

  auto round = from_plain(nlohmann::json::parse(R"({"n":-1,"u":2,"f":1.5,"s":"x","l":[true,null]})"));
  Sample s;
  // The object has none of Sample's required keys, and its values carry no position.
  EXPECT_TRUE(read_value(round, s).has_value());  // no count: still a record error, not a crash
  // The trip through Value keeps the signed, unsigned and float numbers equal to the source.
  EXPECT_EQ(to_plain(round), nlohmann::json::parse(R"({"n":-1,"u":2,"f":1.5,"s":"x","l":[true,null]})"));
}

}  // namespace
}  // namespace lv::json
