/*
 * Compares the whole menu bar with a written-out table and runs the handler against a fake app
 * that records what it is asked to do. Each menu item is flattened to a line of text, so a
 * difference in kind, id, title, shortcut or state shows up readably in one comparison. The
 * handler tests check what did not happen as well as what did.
 */
#include "program/app_menu.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "log_capture.hpp"
#include "temp_dir.hpp"

namespace lv {
namespace {

// Optional parts are added only when set, so an unexpected title, shortcut or disabled state
// changes the text. The reload item, for example, becomes: item:reload "Reload" [CmdOrCtrl+R]
std::string describe(const shell::MenuItem& m) {
  using K = shell::MenuItem::Kind;
  // A separator returns early, so its other fields are not compared.
  if (m.kind == K::separator) return "---";
  std::string out =
      m.kind == K::standard ? "std:" + std::to_string(static_cast<int>(m.standard)) : "item:" + m.id;
  if (m.text) out += " \"" + *m.text + "\"";
  if (m.accelerator) out += " [" + *m.accelerator + "]";
  if (!m.enabled) out += " disabled";
  return out;
}

TEST(MenuBar, FiveSubmenusWithTheirItemsInOrder) {
  using S = shell::StandardItem;
  // Must produce the same text as describe does for a standard item; without a title it expects
  // the item to carry none.
  const auto std_item = [](S s, const char* text = nullptr) {
    return "std:" + std::to_string(static_cast<int>(s)) + (text ? std::string(" \"") + text + "\"" : "");
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"Loomvault",
       {std_item(S::about, "About Loomvault"), "---", std_item(S::hide, "Hide Loomvault"),
        std_item(S::hide_others), std_item(S::show_all), "---", std_item(S::quit, "Quit Loomvault")}},
      {"File", {std_item(S::close_window, "Close")}},
      {"Edit",
       {std_item(S::undo), std_item(S::redo), "---", std_item(S::cut), std_item(S::copy), std_item(S::paste),
        std_item(S::select_all)}},
      {"View", {"item:reload \"Reload\" [CmdOrCtrl+R]", std_item(S::fullscreen)}},
      {"Help",
       {"item:help \"Loomvault Help\"", "item:updates \"Check for updates\"", "---",
        "item:logs \"Open log folder\"", "item:diagnostics \"Copy diagnostics\""}},
  };
  const auto bar = build_menu_bar();
  // A fatal check, because the loop below indexes bar.submenus by the size of want.
  ASSERT_EQ(bar.submenus.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(bar.submenus[i].title, want[i].first);
    EXPECT_TRUE(bar.submenus[i].enabled);
    std::vector<std::string> got;
    for (const auto& item : bar.submenus[i].items) got.push_back(describe(item));
    EXPECT_EQ(got, want[i].second) << want[i].first;
  }
}

TEST(MenuHandler, EachItemDoesItsOwnActionOnly) {
  struct Case {
    const char* id;
    bool main_exists;
    std::vector<std::string> opened;    // "" stands for the log folder
    std::vector<std::string> requests;  // window requests after set-up
    int updates, diagnostics;
  };
  // Every row states all the effects, so an id that also set off a second action would fail. The
  // two reload rows differ only in whether the main window exists. "about" stands for ids without
  // a branch.
  const Case cases[] = {
      {"help", true, {"https://loomvault.example/help/"}, {}, 0, 0},
      {"logs", true, {""}, {}, 0, 0},
      {"reload", true, {}, {"eval main: location.reload()"}, 0, 0},
      {"reload", false, {}, {}, 0, 0},
      {"updates", true, {}, {}, 1, 0},
      {"diagnostics", true, {}, {}, 0, 1},
      {"Reload", true, {}, {}, 0, 0},  // ids compare exactly
      {"about", true, {}, {}, 0, 0},
      {"", true, {}, {}, 0, 0},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // Neither "deleted" nor "Logs" exists at this point, so the handler has to create the parent
    // folder as well.
    const auto logs = dir / "deleted" / "Logs";
    shell::FakeApp app;
    if (c.main_exists) {
      shell::WindowOptions o;
      o.label = "main";
      o.visible = false;
      ASSERT_TRUE(app.create_window(o));
    }
    // Creating the window may itself leave requests behind; clearing them leaves only those the
    // handler makes.
    app.requests.clear();
    int updates = 0, diagnostics = 0;
    // The order follows the members of MenuActions: check_updates, collect_diagnostics, log_dir.
    MenuActions actions{[&](shell::AppHandle&) { ++updates; }, [&](shell::AppHandle&) { ++diagnostics; },
                        [&] { return logs; }};
    menu_event_handler(app, c.id, actions);
    std::vector<std::string> want_opened;
    // The log folder differs for each run, so the table holds a placeholder that is replaced by
    // the real path here.
    for (const auto& o : c.opened) want_opened.push_back(o.empty() ? logs.string() : o);
    EXPECT_EQ(app.fake_opener.opened, want_opened) << c.id;
    EXPECT_EQ(app.requests, c.requests) << c.id;
    EXPECT_EQ(updates, c.updates) << c.id;
    EXPECT_EQ(diagnostics, c.diagnostics) << c.id;
    // The log folder is made again before it is shown.
    EXPECT_EQ(std::filesystem::is_directory(logs), std::string_view(c.id) == "logs") << c.id;
  }
}

TEST(MenuHandler, UnwiredActionsAndAFailingOpenerAreHarmless) {
  test::LogCapture log;
  shell::FakeApp app;
  app.fake_opener.succeed = false;
  const MenuActions none{};
  // The first two ids meet unset actions and must return without a call; the third reaches an
  // opener that reports failure.
  for (const char* id : {"updates", "diagnostics", "help"}) menu_event_handler(app, id, none);
  // The failing opener was still asked, and asked once: there is no second try.
  EXPECT_EQ(app.fake_opener.opened, std::vector<std::string>{"https://loomvault.example/help/"});
  // Pins that a failed open leaves no log line.
  EXPECT_TRUE(log.lines().empty()) << log.text();
}

}  // namespace
}  // namespace lv
