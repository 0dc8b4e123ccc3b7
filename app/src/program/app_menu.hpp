#pragma once
// The application's menu bar and the handler of its five items of our own.
#include <filesystem>
#include <functional>
#include <string>

#include "shell/app_handle.hpp"
#include "shell/menu_model.hpp"

namespace lv {

// The five submenus: the application menu, File, Edit, View and Help.
shell::MenuBar build_menu_bar();

// The actions of the Help menu that other parts of the program provide; an unset one does
// nothing.
struct MenuActions {
  // Starts an interactive update check and returns at once.
  std::function<void(shell::AppHandle&)> check_updates;
  // Builds the diagnostics report and puts it on the clipboard; returns when done.
  std::function<void(shell::AppHandle&)> collect_diagnostics;
  std::function<std::filesystem::path()> log_dir;
};

// The actions of the items "help", "updates", "logs", "reload" and "diagnostics"; any other id
// does nothing. Failures are ignored without a trace.
void menu_event_handler(shell::AppHandle& app, const std::string& id, const MenuActions& actions);

// "https://" + the public site's host + "/help/".
std::string help_page_url();

}  // namespace lv
