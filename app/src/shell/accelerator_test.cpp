/*
 * Checks gtk_accelerator against a table of shortcut texts, where nullopt marks a text that must
 * be refused.
 */
#include <gtest/gtest.h>

#include "shell/menu_model.hpp"

namespace lv::shell {
namespace {

TEST(Accelerator, MenuShortcutTextsBecomeGtkAccelerators) {
  // Refused are a missing key, a second key, an unknown modifier, F25 and the empty text.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"CmdOrCtrl+R", "<Primary>r"},
      {"CommandOrControl+Shift+P", "<Primary><Shift>p"},
      {"Alt+F4", "<Alt>F4"},
      {"Ctrl+1", "<Primary>1"},
      {"F11", "F11"},
      {"CmdOrCtrl+", std::nullopt},
      {"CmdOrCtrl+R+X", std::nullopt},
      {"Hyper+R", std::nullopt},
      {"F25", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(gtk_accelerator(text), want) << text;
}

}  // namespace
}  // namespace lv::shell
