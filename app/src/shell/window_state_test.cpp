#include "shell/window_state.hpp"

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace lv::shell {
namespace {

TEST(WindowState, RoundTripsEveryWindowButDeniedOnes) {
  test::TempDir dir;
  const WindowStateStore store(dir / "data" / ".window-state.json", {"splash"});
  const WindowGeometry main{1300, 900, 10, 20, true, false, true};
  const WindowGeometry other{640, 480, -5, 0, false, true, false};
  EXPECT_TRUE(store.save("main", main));
  EXPECT_TRUE(store.save("other", other));
  EXPECT_FALSE(store.save("splash", other));
  EXPECT_EQ(store.load("main"), main);
  EXPECT_EQ(store.load("other"), other);
  EXPECT_FALSE(store.load("splash"));
  EXPECT_FALSE(store.load("missing"));
}

TEST(WindowState, UnreadableFileRestoresNothing) {
  test::TempDir dir;
  for (const char* text : {"not json", "[]", "{\"main\":{\"width\":1}}",
                           "{\"main\":{\"width\":0,\"height\":5,\"x\":0,"
                           "\"y\":0,\"maximized\":false,\"decorated\":true,"
                           "\"fullscreen\":false}}"}) {
    const auto file = dir.write(".window-state.json", text);
    const WindowStateStore store(file, {});
    EXPECT_FALSE(store.load("main")) << text;
  }
  // A broken file is replaced by the next save.
  const WindowStateStore store(dir / ".window-state.json", {});
  EXPECT_TRUE(store.save("main", {800, 600, 0, 0, false, true, false}));
  EXPECT_TRUE(store.load("main"));
}

TEST(WindowState, ASplashInTheFileIsNeverRestored) {
  test::TempDir dir;
  const auto file =
      dir.write(".window-state.json", R"({"splash":{"width":560,"height":470,"x":0,"y":0,"maximized":false,)"
                                      R"("decorated":true,"fullscreen":false}})");
  EXPECT_FALSE(WindowStateStore(file, {"splash"}).load("splash"));
}

TEST(FitOnScreen, KeepsWhatShowsAndBringsBackWhatDoesNot) {
  // A primary monitor of 1920 x 1080 with a 40-pixel panel at the top, and a second one on its
  // right.
  const std::vector<Monitor> two = {{{1920, 0, 1280, 1024}, false}, {{0, 40, 1920, 1040}, true}};
  struct Case {
    const char* what;
    WindowGeometry saved;
    std::vector<Monitor> monitors;
    WindowGeometry want;
  };
  // Two 1920 x 1080 monitors side by side, two stacked, and one up and to the left of the primary.
  const std::vector<Monitor> side_by_side = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1920, 1080}, false}};
  const std::vector<Monitor> stacked = {{{0, 0, 1920, 1080}, true}, {{0, 1080, 1920, 1080}, false}};
  const std::vector<Monitor> negative = {{{0, 0, 1920, 1080}, true}, {{-1920, -1080, 1920, 1080}, false}};
  // Monitors of different heights side by side; a primary one below and to the left of another
  // that overlaps it by a pixel; and, right of a tall one, two short ones with a gap between them.
  const std::vector<Monitor> uneven = {{{0, 0, 1920, 1080}, true}, {{1920, 0, 1280, 720}, false}};
  const std::vector<Monitor> below_left = {{{0, 1080, 1920, 1080}, true}, {{1919, 0, 1920, 1080}, false}};
  const std::vector<Monitor> gap = {
      {{0, 0, 1600, 1000}, true}, {{1600, 0, 1000, 300}, false}, {{1600, 700, 1000, 300}, false}};
  const auto at = [](int w, int h, int x, int y) { return WindowGeometry{w, h, x, y, false, true, false}; };
  const std::vector<Case> cases = {
      {"on the primary", at(1280, 860, 100, 100), two, at(1280, 860, 100, 100)},
      {"on the second", at(1000, 700, 2000, 50), two, at(1000, 700, 2000, 50)},
      {"a monitor since unplugged", at(1280, 860, 5000, 5000), two, at(1280, 860, 320, 130)},
      {"far off to the upper left", at(1280, 860, -3000, -3000), two, at(1280, 860, 320, 130)},
      {"only a sliver of its width shows", at(1200, 800, -1000, 100), two, at(1200, 800, 360, 160)},
      {"only its bottom edge shows", at(1200, 800, 100, -780), two, at(1200, 800, 360, 160)},
      {"a third of its width shows", at(1200, 800, -800, 100), two, at(1200, 800, -800, 100)},
      {"a title bar's height shows", at(1200, 800, 100, 1048), two, at(1200, 800, 100, 1048)},
      {"too large for any monitor", at(100000, 100000, 0, 0), two, at(1920, 1040, 0, 40)},
      {"too large, kept on the second", at(1500, 1200, 1920, 0), two, at(1280, 1024, 1920, 0)},
      {"no monitor marked primary: the first",
       at(800, 600, 9000, 0),
       {{{0, 0, 1024, 768}, false}},
       at(800, 600, 112, 84)},
      {"no monitors known", at(800, 600, 9000, 9000), {}, at(800, 600, 9000, 9000)},
      // A monitor whose work area is empty (as a display may report while it changes) is no place
      // for a window: the first usable monitor stands in for an empty primary, and with none usable
      // the saved geometry stays.
      {"an empty primary beside a usable monitor",
       at(800, 600, 100, 100),
       {{{0, 0, 0, 0}, true}, {{1920, 0, 1920, 1080}, false}},
       at(800, 600, 2480, 240)},
      {"an empty monitor first, the window on the primary",
       at(800, 600, 100, 100),
       {{{0, 0, 0, 1080}, false}, {{0, 0, 1920, 1080}, true}},
       at(800, 600, 100, 100)},
      {"an empty primary, the window too large and off every monitor",
       at(3000, 2000, 9000, 9000),
       {{{0, 0, 1920, 0}, true}, {{1920, 0, 1280, 1024}, false}},
       at(1280, 1024, 1920, 0)},
      {"no usable monitor",
       at(800, 600, 100, 100),
       {{{0, 0, 0, 0}, true}, {{5, 5, -3, 10}, false}},
       at(800, 600, 100, 100)},
      // The title bar must be on a work area to be grabbed: a top above it comes down to it.
      {"top above the work area, a title bar's height shows", at(1200, 1000, 100, -928), two,
       at(1200, 1000, 100, 40)},
      {"top under the panel", at(1200, 800, 100, 10), two, at(1200, 800, 100, 40)},
      {"top above the second monitor", at(1000, 700, 2000, -300), two, at(1000, 700, 2000, 0)},
      {"top above, too tall as well", at(1200, 1500, 100, -400), two, at(1200, 1040, 100, 40)},
      {"top at the work area's edge", at(1200, 800, 100, 40), two, at(1200, 800, 100, 40)},
      {"top below the work area", at(1200, 800, 100, 1070), two, at(1200, 800, 360, 160)},
      {"top on the upper monitor, most of it on the lower",
       at(1200, 1000, 100, 900),
       {{{0, 0, 1920, 1080}, true}, {{0, 1080, 1920, 1080}, false}},
       at(1200, 1000, 100, 900)},
      {"top on a second monitor beside, in the first one's panel", at(1000, 700, 1500, 10), two,
       at(1000, 700, 1500, 10)},
      // Cut to its work area, it moves the least distance that puts it wholly on it.
      {"wider than its monitor, far to the left", at(5000, 800, -3000, 100), two, at(1920, 800, 0, 100)},
      {"wider, hanging off the right", at(2500, 600, 500, 200), two, at(1920, 600, 0, 200)},
      {"taller, hanging off the bottom", at(800, 2000, 100, 500), two, at(800, 1040, 100, 40)},
      {"wider, its bottom off the work area", at(3000, 700, -500, 600), two, at(1920, 700, 0, 380)},
      {"wider than the second monitor", at(1500, 700, 1800, 100), two, at(1280, 700, 1920, 100)},
      {"wider than its only monitor, far to the left",
       at(5000, 800, -3000, 100),
       {{{0, 0, 1920, 1080}, true}},
       at(1920, 800, 0, 100)},
      // Only the direction that was cut moves: a window across two monitors stays across them.
      {"taller by a pixel, across two monitors side by side", at(1000, 1081, 1420, 40), side_by_side,
       at(1000, 1080, 1420, 0)},
      {"wider by a pixel, across two monitors stacked", at(1921, 1000, 0, 600), stacked,
       at(1920, 1000, 0, 600)},
      {"taller, its top above the work area", at(1000, 1100, 1420, -50), side_by_side,
       at(1000, 1080, 1420, 0)},
      {"wider, its top above the work area", at(2000, 700, -40, -20), side_by_side, at(1920, 700, 0, 0)},
      // Cut one way and still off the work areas the other way: it moves that way as well, onto
      // the work area it was cut to.
      {"wider than the smaller monitor, hanging below it", at(1500, 500, 1800, 500), uneven,
       at(1280, 500, 1920, 220)},
      {"taller, hanging off the left",
       at(1200, 1500, -700, 0),
       {{{0, 0, 1920, 1080}, true}},
       at(1200, 1080, 0, 0)},
      {"wider, its top in a corner beside the monitor above", at(2500, 700, -300, 1000), below_left,
       at(1920, 700, 0, 1080)},
      {"taller, its corners on monitors but not its middle", at(1000, 1001, 1000, 0), gap,
       at(1000, 1000, 600, 0)},
      {"not cut, across monitors of different heights", at(1200, 500, 1920, 500), uneven,
       at(1200, 500, 1920, 500)},
      // Monitors left of and above the primary one.
      {"on a monitor at negative coordinates", at(1000, 700, -1500, -900), negative,
       at(1000, 700, -1500, -900)},
      {"taller than a monitor at negative coordinates", at(1000, 1200, -1500, -1000), negative,
       at(1000, 1080, -1500, -1080)},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_on_screen(c.saved, c.monitors, 32), c.want) << c.what;

  // The other remembered properties pass through.
  const WindowGeometry maximised{1280, 860, 5000, 5000, true, false, true};
  const auto fitted = fit_on_screen(maximised, two, 32);
  EXPECT_TRUE(fitted.maximized && !fitted.decorated && fitted.fullscreen);
}

}  // namespace
}  // namespace lv::shell
