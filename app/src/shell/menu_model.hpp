#pragma once
// The application's menu bar as plain data: submenus of standard items that the shell carries
// out itself, ordinary items that reach the program's menu handler by id, and separators.
#include <optional>
#include <string>
#include <vector>

namespace lv::shell {

enum class StandardItem {
  about,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  fullscreen,
};

struct MenuItem {
  enum class Kind { standard, item, separator };
  Kind kind = Kind::item;
  StandardItem standard = StandardItem::about;  // for Kind::standard
  std::string id;                               // for Kind::item
  std::optional<std::string> text;              // a standard item keeps its own text without one
  bool enabled = true;
  // "CmdOrCtrl+R" and the like; a text that does not parse leaves the item without one.
  std::optional<std::string> accelerator;

  static MenuItem make_standard(StandardItem s, std::optional<std::string> text = std::nullopt) {
    MenuItem m;
    m.kind = Kind::standard;
    m.standard = s;
    m.text = std::move(text);
    return m;
  }
  static MenuItem make_item(std::string id, std::string text,
                            std::optional<std::string> accel = std::nullopt) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.accelerator = std::move(accel);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::separator;
    return m;
  }
};

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuItem> items;
};

struct MenuBar {
  std::vector<Submenu> submenus;
};

// "CmdOrCtrl+R" as a GTK accelerator ("<Primary>r"); nothing when the text does not parse.
std::optional<std::string> gtk_accelerator(std::string_view text);

}  // namespace lv::shell
