#include "shell/router.hpp"

#include <gtest/gtest.h>

#include "bridge/invoke_handler.hpp"
#include "fake_app.hpp"
#include "program/shell_context.hpp"

namespace lv::shell {
namespace {

struct Answer {
  bool answered = false, ok = false;
  Json value;
};

// The router keeps a reference to `events` and its handler captures `this`, so `events` is
// declared first and a Harness must stay where it was built.
struct Harness {
  EventRegistry events;
  FakeApp app;
  std::vector<std::string> handled;
  Router router{
      access_check(std::make_shared<const acl::AccessList>(*acl::build_access_list("app.loomvault.example"))),
      [this](CommandMessage& m) {
        // Declining every other name lets the tests reach the router's "not found" answer.
        if (m.command != "desktop_app_info") return false;
        handled.push_back(m.command + " " + m.payload.dump());
        m.responder->resolve({{"version", "1.1.1"}});
        return true;
      },
      events};

  Answer call(std::string command, Json payload, std::string window, std::string url, bool local) {
    Answer a;
    CommandMessage m;
    m.command = std::move(command);
    m.payload = std::move(payload);
    m.window = m.webview = std::move(window);
    m.url = std::move(url);
    m.app = &app;
    // The callback writes into `a`, which is declared before `m` and so outlives the responder
    // that `m` holds.
    m.responder = std::make_shared<Responder>([&a](bool ok, Json v) {
      a.answered = true;
      a.ok = ok;
      a.value = std::move(v);
    });
    router.dispatch(m, local);
    return a;
  }
};

constexpr const char* kApp = "https://app.loomvault.example/library";

TEST(Router, AllowedCallsReachTheDispatcherWithTheirPayload) {
  Harness h;
  const auto a = h.call("desktop_app_info", {{"args", {{"x", 1}}}}, "main", kApp, false);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, (Json{{"version", "1.1.1"}}));
  EXPECT_EQ(h.handled, std::vector<std::string>{"desktop_app_info {\"args\":{\"x\":1}}"});
}

TEST(Router, RefusedCallsReachNoHandler) {
  Harness h;
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    bool local;
  };
  // The rows vary window, address and command. desktop_app_info is refused from the splash window
  // and from other hosts, though the main window may call it from kApp.
  const Case cases[] = {
      {"desktop_app_info", "splash", "loomvault://localhost/index.html", true},
      {"desktop_app_info", "main", "https://api.loomvault.example/", false},
      {"desktop_app_info", "main", "https://elsewhere.example/", false},
      {"plugin:event|listen", "splash", "loomvault://localhost/index.html", true},
      {"plugin:clipboard-manager|write_text", "main", kApp, false},
      {"no_such_command", "main", kApp, false},
  };
  for (const auto& c : cases) {
    // These are valid listen arguments, so the listen row can fail only at the access check.
    const auto a = h.call(c.command, {{"event", "import:status"}, {"handler", 1}}, c.window, c.url, c.local);
    EXPECT_TRUE(a.answered);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "Command " + std::string(c.command) + " not allowed by ACL");
  }
  EXPECT_TRUE(h.handled.empty());
  // The refused listen must have left no listener behind.
  EXPECT_FALSE(h.events.delivery_script("splash", "import:status", 1));
}

// This name passes the access list but the harness handler declines it, so the text differs from a
// refusal.
TEST(Router, AllowedButUnhandledNamesAreNotFound) {
  Harness h;
  const auto a = h.call("desktop_usb_format", {{"args", Json::object()}}, "main", kApp, false);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Command desktop_usb_format not found");
}

TEST(Router, ListenDeliversEventsToThatViewUntilUnlisten) {
  Harness h;
  auto a = h.call("plugin:event|listen", {{"event", "import:status"}, {"handler", 7}}, "main", kApp, false);
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value, 7);
  const auto script = h.events.delivery_script("main", "import:status",
                                               {{"kind", "idle"}, {"note", "caf\xc3\xa9"}, {"a", 1}});
  ASSERT_TRUE(script);
  EXPECT_EQ(*script,
            "window.__LV_SHELL_EVENT__ && window.__LV_SHELL_EVENT__({\"event\":\"import:status\","
            "\"payload\":{\"kind\":\"idle\",\"note\":\"caf\\u00e9\",\"a\":1},\"ids\":[7]});");
  // Another event of the same view, and the same event of another view, have no listeners.
  EXPECT_FALSE(h.events.delivery_script("main", "usb:done", nullptr));
  EXPECT_FALSE(h.events.delivery_script("splash", "import:status", nullptr));

  a = h.call("plugin:event|unlisten", {{"event", "import:status"}, {"eventId", 7}}, "main", kApp, false);
  EXPECT_TRUE(a.ok);
  EXPECT_FALSE(h.events.delivery_script("main", "import:status", nullptr));
}

TEST(Router, ListenChecksItsArguments) {
  Harness h;
  // The second and third rows fail on the event name, a blank and an empty string; the others fail
  // on a missing or wrongly typed argument.
  const Json bad[] = {Json::object(),
                      {{"event", "a b"}, {"handler", 1}},
                      {{"event", ""}, {"handler", 1}},
                      {{"event", "x"}, {"handler", "1"}},
                      {{"event", 3}, {"handler", 1}}};
  for (const auto& p : bad) {
    const auto a = h.call("plugin:event|listen", p, "main", kApp, false);
    EXPECT_TRUE(a.answered);
    EXPECT_FALSE(a.ok) << p.dump();
  }
  h.call("plugin:event|listen", {{"event", "usb:progress"}, {"handler", 1}}, "main", kApp, false);
  // Clearing the view drops its listener without an unlisten call.
  h.events.clear("main");
  EXPECT_FALSE(h.events.delivery_script("main", "usb:progress", nullptr));
}

// The first answer wins: the resolve after the reject does not reach the callback.
TEST(Responder, AnswersOnce) {
  int answers = 0;
  Responder r([&](bool, Json) { ++answers; });
  EXPECT_FALSE(r.answered());
  r.reject(Json{{"code", "busy"}, {"message", "Wait"}});
  r.resolve(1);
  EXPECT_TRUE(r.answered());
  EXPECT_EQ(answers, 1);
}

// The handler must return false and leave the responder unanswered, since the router then sends
// the rejection itself.
TEST(InvokeHandler, LeavesUnknownNamesToTheShell) {
  bool answered = false;
  CommandMessage m;
  m.command = "desktop_not_a_command";
  m.responder = std::make_shared<Responder>([&](bool, Json) { answered = true; });
  EXPECT_FALSE(bridge::invoke_handler(m));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace lv::shell
