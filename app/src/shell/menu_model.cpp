/*
 * Translates a menu shortcut into GTK's notation by reading its parts from left to right,
 * gathering modifiers until a single key ends the text. "CmdOrCtrl+Shift+F5" gives
 * "<Primary><Shift>F5"; "R+Ctrl", with a part after the key, and "Ctrl", with no key, give
 * nothing.
 */
#include "shell/menu_model.hpp"

#include "util/text.hpp"

namespace lv::shell {

std::optional<std::string> gtk_accelerator(std::string_view text) {
  std::string mods;
  std::string key;
  while (!text.empty()) {
    const auto plus = text.find('+', 1);  // "Ctrl++" names the plus key
    const auto part = text.substr(0, plus);
    text = plus == std::string_view::npos ? std::string_view{} : text.substr(plus + 1);
    // Reached only with another part to read, so a key found earlier was not the last.
    if (!key.empty()) return std::nullopt;  // the key comes last
    const auto p = ascii::to_lower(part);
    if (p == "cmdorctrl" || p == "commandorcontrol" || p == "cmd" || p == "command" || p == "ctrl" ||
        p == "control")
      mods += "<Primary>";
    else if (p == "shift")
      mods += "<Shift>";
    else if (p == "alt" || p == "option")
      mods += "<Alt>";
    else if (p == "super")
      mods += "<Super>";
    else if (p.size() == 1 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= '0' && p[0] <= '9')))
      key = p;
    else if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f' &&
             p.find_first_not_of("0123456789", 1) == std::string::npos && std::stoi(p.substr(1)) >= 1 &&
             std::stoi(p.substr(1)) <= 24)
      key = "F" + p.substr(1);
    else
      return std::nullopt;
  }
  if (key.empty()) return std::nullopt;
  return mods + key;
}

}  // namespace lv::shell
