/*
 * Tests the window options, the injected scripts and the timing of the switch from splash to main,
 * all against shell::FakeApp. The fake records created windows, timers and requests, so no display
 * is needed and no test waits for real time. Where the delay matters, a fixed clock is passed to
 * open_main_window, and fire_timers runs the pending tasks at once.
 */
#include "program/windows.hpp"

#include <gtest/gtest.h>

#include "fake_app.hpp"

namespace lv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Windows, DescriptorAndSplashScriptsAreExact) {
  // Compared as whole text, so a change in key order, spacing or quoting fails here.
  EXPECT_EQ(
      desktop_descriptor_script(),
      "if (location.origin === \"https://app.loomvault.example\") { Object.defineProperty(window, "
      "'__LOOMVAULT_DESKTOP__', { value: Object.freeze({ version: \"1.1.1\", platform: \"macos\", channel: "
      "\"direct\", features: "
      "Object.freeze([\"importZip\",\"saveFile\",\"printPdf\",\"media\",\"openInBrowser\"]) "
      "}), configurable: false, writable: false }); }");
  EXPECT_EQ(splash_script(), "window.__LV_SPLASH__ = { version: \"1.1.1\" };");
}

TEST(Windows, SplashAndMainAreBuiltAsSpecified) {
  shell::FakeApp app;
  ASSERT_TRUE(open_splash_window(app));
  ASSERT_TRUE(open_main_window(app, std::make_shared<std::atomic<bool>>(false), Clock::now()));
  const auto& s = app.windows.at("splash").options;
  EXPECT_TRUE(s.local && s.url == "index.html" && s.title == "Loomvault" && s.width == 560 &&
              s.height == 470);
  EXPECT_TRUE(!s.resizable && !s.decorations && s.center && s.visible && !s.accept_drops && !s.min_size);
  // The callbacks convert to true when set, so this also shows that the splash installs none of
  // them.
  EXPECT_FALSE(s.on_navigation || s.on_capture || s.on_page_load || s.media_stream || s.show_menu_bar);
  const auto& m = app.windows.at("main").options;
  EXPECT_TRUE(!m.local && m.url == "https://app.loomvault.example" && m.title == "Loomvault" &&
              m.width == 1280 && m.height == 860);
  EXPECT_EQ(m.min_size, (std::pair{400, 560}));
  // open_main_window does not set resizable, decorations, center or accept_drops, so this line
  // also pins the defaults of WindowOptions.
  EXPECT_TRUE(m.resizable && m.decorations && !m.center && !m.visible && m.accept_drops && m.media_stream &&
              m.show_menu_bar);
  EXPECT_TRUE(m.on_navigation && m.on_capture && m.on_page_load);
  EXPECT_EQ(m.init_script, desktop_descriptor_script());
}

TEST(Reveal, DelayKeepsTheSplashFiveSeconds) {
  const auto t0 = Clock::now();
  // Pairs of elapsed time and expected wait. The case -3s is a clock behind the start, 5s and 8s
  // are waits already over, and the odd nanosecond count shows that nothing is rounded.
  const std::pair<Clock::duration, std::chrono::nanoseconds> cases[] = {
      {2s, 3s}, {0s, 5s}, {-3s, 5s}, {4999ms, 1ms}, {5s, 0s}, {8s, 0s}, {1234567891ns, 5s - 1234567891ns},
  };
  for (const auto& [elapsed, delay] : cases) EXPECT_EQ(reveal_delay(t0, t0 + elapsed), delay);
}

TEST(Reveal, OnlyFinishedServicePagesScheduleIt) {
  struct Case {
    const char* url;
    shell::PageLoad kind;
    bool schedules;
  };
  // The api host counts as a service page as well. The third case fails on the kind of event, the
  // last three on the address.
  const Case cases[] = {
      {"https://app.loomvault.example/", shell::PageLoad::finished, true},
      {"https://api.loomvault.example/x", shell::PageLoad::finished, true},
      {"https://app.loomvault.example/", shell::PageLoad::started, false},
      {"http://app.loomvault.example/", shell::PageLoad::finished, false},
      {"https://elsewhere.example/", shell::PageLoad::finished, false},
      {"loomvault://localhost/index.html", shell::PageLoad::finished, false},
  };
  for (const auto& c : cases) {
    // A fresh app for each case, so that the timer count starts at zero.
    shell::FakeApp app;
    const auto t0 = Clock::now();
    // The clock stands 2 s after the start, which leaves 3 s of the 5 s to wait.
    ASSERT_TRUE(
        open_main_window(app, std::make_shared<std::atomic<bool>>(false), t0, [t0] { return t0 + 2s; }));
    app.page_load("main", c.url, c.kind);
    ASSERT_EQ(app.timers.size(), c.schedules ? 1u : 0u) << c.url;
    if (c.schedules) {
      EXPECT_EQ(app.timers[0].delay, 3s);
    }
  }
}

TEST(Reveal, ShowsAndFocusesMainBeforeClosingTheSplashOnce) {
  shell::FakeApp app;
  ASSERT_TRUE(open_splash_window(app));
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  // A reveal set independently of page loads, so that it competes with the ones that the loads
  // below set.
  schedule_reveal(app, revealed, 20s);
  const auto t0 = Clock::now();
  // The clock stands 8 s after the start, so each page load asks for a delay of zero.
  ASSERT_TRUE(open_main_window(app, revealed, t0, [t0] { return t0 + 8s; }));
  app.page_load("main", "https://app.loomvault.example/", shell::PageLoad::finished);
  app.page_load("main", "https://app.loomvault.example/", shell::PageLoad::finished);
  // Drops the requests recorded so far; what follows comes from the timers alone.
  app.requests.clear();
  // One timer from schedule_reveal and one from each of the two finished loads.
  EXPECT_EQ(app.fire_timers(), 3u);
  EXPECT_EQ(app.requests, (std::vector<std::string>{"show main", "focus main", "close splash"}));
  EXPECT_TRUE(revealed->load());
  EXPECT_TRUE(app.windows.at("main").visible);
  EXPECT_FALSE(app.has_window("splash"));
  // A later finished load changes nothing.
  app.page_load("main", "https://app.loomvault.example/", shell::PageLoad::finished);
  // The load above set another timer; when it fires, the raised flag must keep it from asking for
  // anything.
  app.requests.clear();
  app.fire_timers();
  EXPECT_TRUE(app.requests.empty());
}

// With no splash window, the close request names a label that does not exist, and main must become
// visible all the same.
TEST(Reveal, AMissingSplashStillShowsMain) {
  shell::FakeApp app;
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(open_main_window(app, revealed, Clock::now()));
  reveal_main_window(app, *revealed);
  EXPECT_TRUE(app.windows.at("main").visible);
}

// The failure text set for the label must come back unchanged through open_main_window.
TEST(Windows, AWindowThatCannotBeBuiltIsAnError) {
  shell::FakeApp app;
  app.create_failures["main"] = "no display";
  EXPECT_EQ(open_main_window(app, std::make_shared<std::atomic<bool>>(false), Clock::now()).error(),
            "no display");
}

}  // namespace
}  // namespace lv
