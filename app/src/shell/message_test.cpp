/*
 * Tests three pieces between a page and the shell: decoding posted JSON into a message or an
 * error, the answer a call receives, and which web view loads count as pages. The decoding tests
 * run tables of texts through decode_page_message with "t" as the expected token. The other tests
 * drive one small object by hand and compare what it reported.
 */
#include "shell/message.hpp"

#include <gtest/gtest.h>

#include "shell/page_load.hpp"

namespace lv::shell {
namespace {

TEST(PageMessage, DecodesWhatTheShellScriptPostsAndRefusesTheRest) {
  using K = MessageError::Kind;
  // With `error` set, `command` is the name the error must still carry; otherwise the other fields
  // describe the decoded message.
  struct Case {
    const char* json;
    std::optional<K> error;
    const char* command;
    const char* payload;  // dumped; "" for a raw call
    std::optional<std::string> raw;
  };
  // Malformed rows expect an empty command, while a wrong token still reports the name. The third
  // row is read again after the loop by its index, so new rows go behind it.
  const Case cases[] = {
      {R"({"token":"t","cmd":"desktop_app_info","payload":"{\"args\":{\"a\":1}}"})",
       {},
       "desktop_app_info",
       R"({"args":{"a":1}})",
       {}},
      {R"({"token":"t","cmd":"x"})", {}, "x", "{}", {}},
      {R"({"token":"t","cmd":"desktop_file_save","raw":"JVBERg==","headers":{"X-LV-Name":"a.pdf"}})",
       {},
       "desktop_file_save",
       "",
       std::string("%PDF")},
      {R"({"token":"t","cmd":"s","raw":""})", {}, "s", "", std::string()},
      {R"({"token":"t","cmd":"s","raw":"JVB ERg=="})",
       K::malformed,
       "",
       "",
       {}},  // GLib would skip the blank
      {R"({"token":"t","cmd":"s","raw":"JVBERg=!"})", K::malformed, "", "", {}},
      {R"({"token":"t","cmd":"s","raw":"JVBERh=="})", K::malformed, "", "", {}},  // bits to spare set
      {R"({"token":"t","cmd":"s","raw":5})", K::malformed, "", "", {}},
      {R"({"token":"t","cmd":"s","payload":"{"})", K::malformed, "", "", {}},
      {R"({"token":"t","cmd":"s","payload":{}})", K::malformed, "", "", {}},
      {R"({"token":"t","cmd":"s","headers":{"a":1}})", K::malformed, "", "", {}},
      {R"({"token":"t","cmd":7})", K::malformed, "", "", {}},
      {R"([1,2])", K::malformed, "", "", {}},
      {"not json", K::malformed, "", "", {}},
      {R"({"cmd":"desktop_app_info"})", K::wrong_token, "desktop_app_info", "", {}},
      {R"({"token":"u","cmd":"desktop_app_info"})", K::wrong_token, "desktop_app_info", "", {}},
      {R"({"token":1,"cmd":"c"})", K::wrong_token, "c", "", {}},
  };
  for (const auto& c : cases) {
    const auto m = decode_page_message(c.json, "t");
    if (c.error) {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().kind, *c.error) << c.json;
      EXPECT_EQ(m.error().command, c.command) << c.json;
      continue;
    }
    ASSERT_TRUE(m) << c.json;
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->raw_body, c.raw) << c.json;
    // A raw body leaves the payload null. An empty "raw" gives an empty string, which still counts
    // as set.
    if (c.raw) {
      EXPECT_TRUE(m->payload.is_null());
    } else {
      EXPECT_EQ(m->payload.dump(), c.payload) << c.json;
    }
  }
  // The name X-LV-Name comes back in lower case. A failed decode of this text would already have
  // ended the test at the loop's ASSERT_TRUE.
  const auto h = decode_page_message(cases[2].json, "t");
  EXPECT_EQ(h->headers, (std::map<std::string, std::string>{{"x-lv-name", "a.pdf"}}));
}

TEST(PageMessage, RefusesTextNestedDeeperThanTheLimit) {
  // Arrays, and objects around an empty object, `depth` deep.
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The innermost {} is one level, so the loop adds depth - 1 around it: depth 2 gives {"a":{}}.
  // `depth` must be at least 1, or depth - 1 wraps round.
  const auto objects = [](std::size_t depth) {
    std::string out;
    for (std::size_t i = 1; i < depth; ++i) out += R"({"a":)";
    return out + "{}" + std::string(depth - 1, '}');
  };
  // `payload` is the payload's JSON text, written into the message as a JSON string.
  const auto message = [](const std::string& payload) {
    // dump() escapes the payload's quotes and backslashes, so its brackets lie inside a string and
    // the message itself stays one level deep.
    return Json{{"token", "t"}, {"cmd", "c"}, {"payload", payload}}.dump();
  };
  // More than the limit of 64, so counting brackets within strings would refuse the rows that use
  // it.
  const std::string brackets(100, '[');
  struct Case {
    const char* what;
    std::string json;
    bool ok;
  };
  // In the escaped-backslash row the outer array makes 65 levels; taking its closing quote for an
  // escaped one would hide them in a string.
  const Case cases[] = {
      {"arrays 64 deep", message(arrays(kMaxNesting)), true},
      {"objects 64 deep", message(objects(kMaxNesting)), true},
      {"arrays 65 deep", message(arrays(kMaxNesting + 1)), false},
      {"objects 65 deep", message(objects(kMaxNesting + 1)), false},
      {"5000 deep", message(arrays(5000)), false},
      {"brackets in strings do not count", message(R"({"a":")" + brackets + R"(","b":["]]]{{{"]})"), true},
      {"nor after an escaped quote", message(R"(["\")" + brackets + R"("])"), true},
      {"an escaped backslash ends its string", message(R"(["\\",)" + arrays(kMaxNesting) + "]"), false},
      {"the message itself nested too deep", R"({"token":"t","cmd":"c","x":)" + arrays(5000) + "}", false},
  };
  for (const auto& c : cases) {
    const auto m = decode_page_message(c.json, "t");
    EXPECT_EQ(m.has_value(), c.ok) << c.what;
    if (!m) {
      EXPECT_EQ(m.error().kind, MessageError::Kind::malformed) << c.what;
    }
  }
}

// Each block's end destroys its responder. The first then sends the rejection itself; the second
// has already resolved, so it adds nothing.
TEST(Responder, ACallNobodyAnswersIsRejectedWhenItsResponderGoes) {
  std::vector<std::pair<bool, Json>> answers;
  {
    auto r = std::make_shared<Responder>([&](bool ok, Json v) { answers.emplace_back(ok, std::move(v)); });
  }
  {
    auto r = std::make_shared<Responder>([&](bool ok, Json v) { answers.emplace_back(ok, std::move(v)); });
    r->resolve(1);
  }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::pair<bool, Json>{false, Json(Responder::kUnansweredText)}));
  EXPECT_EQ(answers[1], (std::pair<bool, Json>{true, Json(1)}));
}

TEST(LoadTracker, OnlyCommittedLoadsThatDidNotFailArePages) {
  // Event sequences as the web view reports them: s started, c committed, f failed (e: an error
  // page follows), F finished; the result of every F in order.
  const std::pair<const char*, std::vector<bool>> cases[] = {
      {"scF", {true}},
      {"seF", {false}},                     // unreachable: no commit
      {"seFscF", {false, false}},           // ... and the error page that follows
      {"seFscFscF", {false, false, true}},  // a reload that works
      {"scfF", {false}},                    // failed after commit, without error page
      {"sfF", {false}},                     // cancelled
      {"sfFscF", {false, true}},            // the next navigation counts
      {"sF", {false}},
  };
  // In "seFscF", failed(true) marks the next load and the second started() moves the mark onto it,
  // so it gives false although it committed. A third started() finds no mark left, so that load
  // can count.
  for (const auto& [events, want] : cases) {
    LoadTracker t;
    std::vector<bool> got;
    for (const char* e = events; *e; ++e) {
      switch (*e) {
        case 's':
          t.started();
          break;
        case 'c':
          t.committed();
          break;
        case 'e':
          t.failed(true);
          break;
        case 'f':
          t.failed(false);
          break;
        case 'F':
          got.push_back(t.finished());
          break;
      }
    }
    EXPECT_EQ(got, want) << events;
  }
}

}  // namespace
}  // namespace lv::shell
