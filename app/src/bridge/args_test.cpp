/*
 * Checks how call payloads become argument records, and what is answered when they do not. The
 * first two tests call read_command_args directly: one compares whole error texts from a table,
 * the other confirms that the object and array forms give the same record and that left-out fields
 * keep their defaults. The last sends commands through a BridgeHarness, to show that a NUL byte in
 * a path or id is refused with no trace of work left behind.
 */
#include "bridge/args.hpp"

#include <gtest/gtest.h>

#include "bridge_harness.hpp"

namespace lv::bridge {
namespace {

using shell::Json;

// Gives "ok" for a payload that was accepted, so a case that should fail but passes shows up as a
// plain text mismatch.
template <class T>
std::string error_of(std::string_view command, const char* payload) {
  auto r = read_command_args<T>(command, Json::parse(payload));
  return r ? std::string("ok") : r.error().text;
}

struct ErrorCase {
  const char* what;
  std::string got;
  const char* want;
};

TEST(Args, RefusalsCarryTheExactTexts) {
  // Each text is the prefix added by read_command_args plus a reason. For the first payload that
  // reason names the command again, so the name appears twice. The length cases sit just outside
  // the bounds: seven and two elements for LoadArgs, which takes three to six, and four for
  // FormatArgs, which needs five. The null for removeNonDesigns shows that a field with a default
  // falls back to it only when absent.
  const ErrorCase cases[] = {
      {"no args key", error_of<JobArgs>("desktop_import_start", R"({})"),
       "invalid args `args` for command `desktop_import_start`: command desktop_import_start missing "
       "required key args"},
      {"empty object", error_of<JobArgs>("desktop_import_start", R"({"args":{}})"),
       "invalid args `args` for command `desktop_import_start`: missing field `jobId`"},
      {"text args", error_of<JobArgs>("desktop_import_start", R"({"args":"x"})"),
       "invalid args `args` for command `desktop_import_start`: invalid type: string \"x\", expected struct "
       "JobArgs"},
      {"null args", error_of<TokenArgs>("desktop_app_set_token", R"({"args":null})"),
       "invalid args `args` for command `desktop_app_set_token`: invalid type: null, expected struct "
       "TokenArgs"},
      {"number field", error_of<PathArgs>("desktop_import_scan", R"({"args":{"path":5}})"),
       "invalid args `args` for command `desktop_import_scan`: invalid type: integer `5`, expected a string"},
      {"load of seven", error_of<LoadArgs>("desktop_usb_load", R"({"args":["d","p",{},false,null,false,1]})"),
       "invalid args `args` for command `desktop_usb_load`: invalid length 7, expected struct LoadArgs with "
       "6 elements"},
      {"load of two", error_of<LoadArgs>("desktop_usb_load", R"({"args":["d","p"]})"),
       "invalid args `args` for command `desktop_usb_load`: invalid length 2, expected struct LoadArgs with "
       "6 elements"},
      {"format of four", error_of<FormatArgs>("desktop_usb_format", R"({"args":["d","p",null,"s"]})"),
       "invalid args `args` for command `desktop_usb_format`: invalid length 4, expected struct FormatArgs "
       "with 5 elements"},
      {"format without serial",
       error_of<FormatArgs>("desktop_usb_format",
                            R"({"args":{"driveId":"d","profileId":"p","sizeBytes":1}})"),
       "invalid args `args` for command `desktop_usb_format`: missing field `serial`"},
      {"negative size",
       error_of<FormatArgs>("desktop_usb_format",
                            R"({"args":{"driveId":"d","profileId":"p","serial":"s","sizeBytes":-1}})"),
       "invalid args `args` for command `desktop_usb_format`: invalid value: integer `-1`, expected u64"},
      {"clean default null",
       error_of<CleanArgs>("desktop_usb_clean", R"({"args":{"driveId":"d","removeNonDesigns":null}})"),
       "invalid args `args` for command `desktop_usb_clean`: invalid type: null, expected a boolean"},
      {"one element of two", error_of<ScanArgs>("desktop_import_review", R"({"args":["a","b"]})"),
       "invalid args `args` for command `desktop_import_review`: invalid length 2, expected struct ScanArgs "
       "with 1 element"},
      {"token array of one", error_of<TokenArgs>("desktop_app_set_token", R"({"args":["t"]})"),
       "invalid args `args` for command `desktop_app_set_token`: invalid length 1, expected struct TokenArgs "
       "with 2 elements"},
      {"eject number", error_of<DriveArgs>("desktop_usb_eject", R"({"args":3})"),
       "invalid args `args` for command `desktop_usb_eject`: invalid type: integer `3`, expected struct "
       "DriveArgs"},
      {"browser bool", error_of<OpenInBrowserArgs>("desktop_open_in_browser", R"({"args":true})"),
       "invalid args `args` for command `desktop_open_in_browser`: invalid type: boolean `true`, expected "
       "struct "
       "OpenInBrowserArgs"},
      {"formats not a list",
       error_of<LoadArgs>("desktop_usb_plan_load",
                          R"({"args":{"driveId":"d","profileId":"p","selection":1,"formats":"x"}})"),
       "invalid args `args` for command `desktop_usb_plan_load`: invalid type: string \"x\", expected a "
       "sequence"},
  };
  // EXPECT and not ASSERT, so that one wrong text does not hide the cases after it; `what` tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(Args, ObjectAndArrayFormsReadTheSameRecord) {
  // The undeclared key "other" is skipped in the object form, while an extra array element would
  // be a length error.
  for (const char* p : {R"({"args":{"jobId":"lv_1234567","other":[1]}})", R"({"args":["lv_1234567"]})"}) {
    auto r = read_command_args<JobArgs>("desktop_import_start", Json::parse(p));
    ASSERT_TRUE(r) << p;
    EXPECT_EQ(r->job_id, "lv_1234567");
  }
  auto load =
      read_command_args<LoadArgs>("desktop_usb_load", Json::parse(R"({"args":["d","p",{"b":1,"a":2}]})"));
  ASSERT_TRUE(load);
  // "b" before "a" shows that selection is taken from the payload as sent, not from a copy with
  // sorted keys.
  EXPECT_EQ(load->selection.dump(), R"({"b":1,"a":2})");
  EXPECT_FALSE(load->split);
  EXPECT_FALSE(load->extras);
  EXPECT_FALSE(load->formats);
  auto load2 = read_command_args<LoadArgs>(
      "desktop_usb_load",
      Json::parse(
          R"({"args":{"driveId":"d","profileId":"p","selection":null,"formats":["PES"],"split":true}})"));
  ASSERT_TRUE(load2);
  // selection must be present, yet null counts as a value for it.
  EXPECT_TRUE(load2->selection.is_null());
  EXPECT_EQ(load2->formats, std::vector<std::string>{"PES"});
  EXPECT_TRUE(load2->split);
  // A label that is absent, null by key or null by position must read as no label.
  for (const char* p : {R"({"args":{"driveId":"d","profileId":"p","serial":"s","sizeBytes":8}})",
                        R"({"args":{"driveId":"d","profileId":"p","label":null,"serial":"s","sizeBytes":8}})",
                        R"({"args":["d","p",null,"s",8]})"}) {
    auto f = read_command_args<FormatArgs>("desktop_usb_format", Json::parse(p));
    ASSERT_TRUE(f) << p;
    EXPECT_FALSE(f->label);
    EXPECT_EQ(f->size_bytes, 8u);
  }
  auto clean = read_command_args<CleanArgs>("desktop_usb_clean", Json::parse(R"({"args":{"driveId":"d"}})"));
  ASSERT_TRUE(clean);
  EXPECT_FALSE(clean->remove_non_designs);
  auto token =
      read_command_args<TokenArgs>("desktop_app_set_token", Json::parse(R"({"args":["t","https://x"]})"));
  ASSERT_TRUE(token);
  EXPECT_EQ(token->api_base, "https://x");
}

// A path argument holding a NUL byte names another file than the one sent (the system reads it
// only up to that byte): it is refused as `invalid` before any work starts. The other arguments
// that end up in a path (job, scan and drive ids) are refused by their own rules.
TEST(Args, APathOrIdHoldingANulIsRefusedAsInvalidBeforeAnyWork) {
  test::BridgeHarness h;
  h.temp().write("sources/Designs/rose.pes", "rose stitches");
  const std::string folder = (h.source_dir() / "Designs").string();
  // The length is given because a string made from the literal alone would stop at the NUL and be
  // empty.
  const std::string nul("\0", 1);
  const std::string job = "lv_0123456789abcdef" + nul + "/etc";
  struct Case {
    const char* command;
    Json args;
  };
  // The path cases put the NUL in the middle, at the end and at the start, and use both argument
  // forms. The last case also carries profileId and selection: without them the record would fail
  // first with a missing field, and the answer would be another text.
  const Case cases[] = {
      {"desktop_import_scan", Json{{"path", folder + nul + "/etc"}}},
      {"desktop_import_scan", Json::array({folder + nul})},
      {"desktop_import_scan", Json{{"path", nul + folder}}},
      {"desktop_import_review", Json{{"scanId", job}}},
      {"desktop_import_start", Json{{"jobId", job}}},
      {"desktop_import_resume", Json{{"jobId", job}}},
      {"desktop_import_retry", Json{{"jobId", job}}},
      {"desktop_usb_eject", Json{{"driveId", "disk:4" + nul}}},
      {"desktop_usb_clean", Json{{"driveId", "disk:4" + nul + "/x"}}},
      {"desktop_usb_plan_load", Json{{"driveId", "disk:4" + nul}, {"profileId", "p"}, {"selection", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // The cases share one harness, so events from earlier ones are dropped before the call.
    h.app().clear_events();
    const auto a = h.call(c.command, Json{{"args", c.args}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text, R"({"code":"invalid","message":"That request isn't valid."})");
    // Work started by mistake could still be running in the background after the answer, so the
    // checks below wait for quiet first.
    ASSERT_TRUE(h.wait_quiet(std::chrono::seconds(5)));
    EXPECT_EQ(h.event_texts(), std::vector<std::string>{});
    // Scans and requests are not cleared between cases, so these checks also cover the calls made
    // before.
    EXPECT_TRUE(h.state().scans.empty());
    EXPECT_FALSE(h.state().status.busy());
    EXPECT_EQ(h.service().requests().size(), 0u);
  }
}

}  // namespace
}  // namespace lv::bridge
