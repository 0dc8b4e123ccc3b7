/*
 * Checks the command table and the dispatcher, mostly by calling commands through a harness
 * without a service and comparing the exact reply text. The status and dismiss commands serve as
 * samples, as they answer at once and need no arguments.
 */
#include "bridge/invoke_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "bridge_harness.hpp"

namespace lv::bridge {
namespace {

using shell::Json;

TEST(Dispatcher, TableIsInByteOrderAndNamesAreExact) {
  const auto table = commands();
  EXPECT_TRUE(std::is_sorted(table.begin(), table.end(),
                             [](const Command& a, const Command& b) { return a.name < b.name; }));
  test::BridgeHarness h(test::without_service());
  // A wrong capital, a trailing space, an unlisted name and an empty one: none may be matched
  // loosely.
  for (const char* name : {"Desktop_import_status", "desktop_import_status ", "desktop_nothing", ""}) {
    const auto a = h.call(name, Json::parse(R"({"args":{}})"));
    EXPECT_FALSE(a.handled) << name;
    EXPECT_EQ(a.text, shell::Json("Command " + std::string(name) + " not found").dump()) << name;
  }
}

TEST(Dispatcher, CommandsWithoutARecordIgnoreArgs) {
  test::BridgeHarness h(test::without_service());
  // No `args`, a number, an unexpected field and a null payload must all give the same answers.
  for (const char* payload : {R"({})", R"({"args":5})", R"({"args":{"x":[1]}})", R"(null)"}) {
    const auto status = h.call("desktop_import_status", Json::parse(payload));
    ASSERT_TRUE(status.answered) << payload;
    EXPECT_TRUE(status.ok);
    EXPECT_EQ(status.text, R"({"kind":"idle"})");
    const auto dismiss = h.call("desktop_import_dismiss", Json::parse(payload));
    EXPECT_TRUE(dismiss.ok);
    EXPECT_EQ(dismiss.text, "null");
  }
  EXPECT_FALSE(h.state().status.busy());
}

TEST(Dispatcher, DismissLeavesABusyStatusAlone) {
  test::BridgeHarness h(test::without_service());
  // Importing counts as busy, so dismiss answers null but sends no event. The problem status set
  // afterwards isn't busy, and dismiss turns it into idle.
  set_import_status(h.app(), h.state(),
                    status::Importing{"lv_x1234567", "F", 0, 1, std::nullopt, false, "importing", 1});
  h.app().clear_events();
  EXPECT_EQ(h.call("desktop_import_dismiss").text, "null");
  EXPECT_TRUE(h.app().events().empty());
  set_import_status(h.app(), h.state(), status::Problem{"F", "m", std::nullopt, std::nullopt});
  EXPECT_EQ(h.call("desktop_import_dismiss").text, "null");
  EXPECT_EQ(h.status_texts().back(), R"({"kind":"idle"})");
}

TEST(InvokeHandler, LeavesUnknownNamesToTheShell) {
  bool answered = false;
  shell::CommandMessage m;
  m.command = "desktop_not_a_command";
  // The flag would show a reply from the dispatcher, which must leave the responder to the shell.
  m.responder = std::make_shared<shell::Responder>([&](bool, Json) { answered = true; });
  EXPECT_FALSE(invoke_handler(m));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace lv::bridge
