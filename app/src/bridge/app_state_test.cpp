/*
 * Pins the JSON text of each import status kind, the rules for who may overwrite a status, and the
 * tie between the status and the work gate. The write tests go through the same free functions as
 * the commands, on the state of a test harness, and then read the events that were sent. A refused
 * write therefore shows twice: as a false return and as an event that is absent.
 */
#include "bridge/app_state.hpp"

#include <gtest/gtest.h>

#include "bridge_harness.hpp"

// Statuses below name only the fields that matter to them.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lv::bridge {
namespace {

using shell::Json;

TEST(ImportStatusJson, OneGoldenTextPerKind) {
  // The texts are compared whole, key order included; the nested {"b":1,"a":2} must keep its order
  // as well. Importing and Problem appear twice, with their optional fields empty and filled:
  // `eta` gives null, then 30.
  const std::pair<ImportStatus, const char*> cases[] = {
      {status::Idle{}, R"({"kind":"idle"})"},
      {status::Scanning{"lv_a", "Designs", "finding", 3, 0, 0, 17},
       R"({"kind":"scanning","scanId":"lv_a","folder":"Designs","phase":"finding","found":3,"checked":0,"total":0,"startedAt":17})"},
      {status::Reviewing{"lv_a", "Designs", 2, 10, 18},
       R"({"kind":"reviewing","scanId":"lv_a","folder":"Designs","files":2,"bytes":10,"startedAt":18})"},
      {status::Review{"Designs", Json::parse(R"({"b":1,"a":2})"), Json::parse(R"({"ok":true})")},
       R"({"kind":"review","folder":"Designs","scan":{"b":1,"a":2},"result":{"ok":true}})"},
      {status::Importing{"lv_a", "Designs", 1, 4, std::nullopt, true, "paused", 19},
       R"({"kind":"importing","jobId":"lv_a","folder":"Designs","done":1,"total":4,"eta":null,"paused":true,"state":"paused","startedAt":19})"},
      {status::Importing{"lv_a", "D", 1, 4, 30, false, "importing", 19},
       R"({"kind":"importing","jobId":"lv_a","folder":"D","done":1,"total":4,"eta":30,"paused":false,"state":"importing","startedAt":19})"},
      {status::Done{"Designs", Json::parse(R"({"jobId":"lv_a","added":1})")},
       R"({"kind":"done","folder":"Designs","result":{"jobId":"lv_a","added":1}})"},
      {status::Problem{"Designs", "that folder couldn't be opened", std::nullopt, std::nullopt},
       R"({"kind":"problem","folder":"Designs","message":"that folder couldn't be opened","jobId":null,"retry":null})"},
      {status::Problem{"D", "m", "lv_a", "review"},
       R"({"kind":"problem","folder":"D","message":"m","jobId":"lv_a","retry":"review"})"},
  };
  for (const auto& [s, text] : cases) {
    EXPECT_EQ(serialize_import_status(s), text);
    // Positions 1, 2 and 4 in the variant are scanning, reviewing and importing, so reordering the
    // alternatives breaks this check.
    EXPECT_EQ(is_busy_kind(s), s.index() == 1 || s.index() == 2 || s.index() == 4) << text;
  }
}

TEST(ImportStatusWrites, ALaterWriterOnlyLandsOnItsOwnOrAnIdleStatus) {
  test::BridgeHarness h(test::without_service());
  auto& app = h.app();
  auto& st = h.state();
  EXPECT_TRUE(claim_import_status(app, st, status::Scanning{"lv_a", "A", "finding", 0, 0, 0, 1}));
  EXPECT_TRUE(st.status.busy());
  // A second flow cannot claim a busy status.
  EXPECT_FALSE(claim_import_status(app, st, status::Scanning{"lv_b", "B", "finding", 0, 0, 0, 1}));
  // Another flow's late write does not land; the owner's does.
  EXPECT_FALSE(set_import_status_for(app, st, "lv_b", status::Idle{}));
  EXPECT_TRUE(st.status.busy());
  // The flow moves from scanning to reviewing under the same id, which keeps it the owner for its
  // later writes.
  EXPECT_TRUE(set_import_status_for(app, st, "lv_a", status::Reviewing{"lv_a", "A", 1, 2, 3}));
  // The plain setter asks for no owner, so it ends the busy status of "lv_a" directly.
  set_import_status(app, st, status::Idle{});
  // "lv_b" never owned a status, but the default landing also allows a write on `idle`.
  EXPECT_TRUE(set_import_status_for(app, st, "lv_b", status::Idle{}));
  // Same value twice: two identical events.
  const auto texts = h.status_texts();
  // The four that landed: scanning, reviewing and two idle. The two refused calls sent nothing.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[2], R"({"kind":"idle"})");
  EXPECT_EQ(texts[3], R"({"kind":"idle"})");
  EXPECT_EQ(h.app().events()[0].label, "main");
}

TEST(ImportStatusWrites, TheWorkGateFollowsTheStatusAndNoImportBeginsDuringAnInstall) {
  test::BridgeHarness h(test::without_service());
  auto& app = h.app();
  auto& st = h.state();
  const ImportStatus kinds[] = {status::Idle{},   status::Scanning{"lv_a"},  status::Reviewing{"lv_a"},
                                status::Review{}, status::Importing{"lv_a"}, status::Done{},
                                status::Problem{}};
  // The list alternates between busy and other kinds, so the gate's mark is seen being cleared as
  // well as set, for example from reviewing to review.
  for (const auto& kind : kinds) {
    set_import_status(app, st, kind);
    EXPECT_EQ(st.gate->snapshot().import_busy, is_busy_kind(kind)) << status_kind(kind);
  }
  // Review is not busy, so the install can begin and the cell's own checks would let the claims
  // below through; their refusal comes from the gate.
  set_import_status(app, st, status::Review{});
  // Drops the events of the loop, so the exact comparison below sees only what is sent during the
  // install.
  h.app().clear_events();
  {
    // Holds the gate closed until the end of this block, where its destructor opens it again.
    auto installing = st.gate->begin_install();
    ASSERT_TRUE(installing);
    EXPECT_FALSE(claim_import_status(app, st, status::Scanning{"lv_b"}));
    EXPECT_FALSE(claim_import_status(app, st, status::Reviewing{"lv_b"}));
    EXPECT_FALSE(claim_import_status_for_run(app, st, status::Importing{"lv_b"}));
    // What is not busy still lands.
    EXPECT_TRUE(claim_import_status(app, st, status::Idle{}));
    EXPECT_EQ(status_kind(current_import_status(st)), "idle");
    EXPECT_FALSE(st.gate->snapshot().import_busy);
    // One event for four claims: the three refused ones sent nothing.
    EXPECT_EQ(h.status_texts(), std::vector<std::string>{R"({"kind":"idle"})"});
  }
  // The same claim that was refused during the install now lands.
  EXPECT_TRUE(claim_import_status(app, st, status::Scanning{"lv_b"}));
  EXPECT_TRUE(st.gate->snapshot().import_busy);
  // Nor does an install begin beside it.
  EXPECT_EQ(st.gate->begin_install().error(), "import");
}

}  // namespace
}  // namespace lv::bridge
