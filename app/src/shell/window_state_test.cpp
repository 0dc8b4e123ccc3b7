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

}  // namespace
}  // namespace lv::shell
