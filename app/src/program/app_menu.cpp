/*
 * Builds the menu bar as plain data and carries out the commands of the items made with an id. The
 * id is the one link between the two halves: a string given to make_item in build_menu_bar needs a
 * branch with exactly the same string in menu_event_handler. Standard items get no id here and
 * have no branch. Work that belongs elsewhere comes in through MenuActions, while opening pages
 * and folders goes through the app's opener.
 */
#include "program/app_menu.hpp"

#include <system_error>

#include "base/config.hpp"
#include "base/logging.hpp"

namespace lv {

using shell::MenuItem;
using shell::StandardItem;

shell::MenuBar build_menu_bar() {
  const std::string product(config::kProductName);
  shell::MenuBar bar;
  bar.submenus.push_back(
      {product,
       true,
       {MenuItem::make_standard(StandardItem::about, "About " + product), MenuItem::separator(),
        MenuItem::make_standard(StandardItem::hide, "Hide " + product),
        MenuItem::make_standard(StandardItem::hide_others), MenuItem::make_standard(StandardItem::show_all),
        MenuItem::separator(), MenuItem::make_standard(StandardItem::quit, "Quit " + product)}});
  bar.submenus.push_back({"File", true, {MenuItem::make_standard(StandardItem::close_window, "Close")}});
  bar.submenus.push_back(
      {"Edit",
       true,
       {MenuItem::make_standard(StandardItem::undo), MenuItem::make_standard(StandardItem::redo),
        MenuItem::separator(), MenuItem::make_standard(StandardItem::cut),
        MenuItem::make_standard(StandardItem::copy), MenuItem::make_standard(StandardItem::paste),
        MenuItem::make_standard(StandardItem::select_all)}});
  // Reload is an item with an id, not a standard one, because its work is a script run in the main
  // window by menu_event_handler.
  bar.submenus.push_back({"View",
                          true,
                          {MenuItem::make_item("reload", "Reload", "CmdOrCtrl+R"),
                           MenuItem::make_standard(StandardItem::fullscreen)}});
  bar.submenus.push_back(
      {"Help",
       true,
       {MenuItem::make_item("help", product + " Help"), MenuItem::make_item("updates", "Check for updates"),
        MenuItem::separator(), MenuItem::make_item("logs", "Open log folder"),
        MenuItem::make_item("diagnostics", "Copy diagnostics")}});
  return bar;
}

std::string help_page_url() { return "https://" + std::string(config::site_host()) + "/help/"; }

void menu_event_handler(shell::AppHandle& app, const std::string& id, const MenuActions& actions) {
  if (id == "help") {
    app.opener().open_url(help_page_url());
  } else if (id == "logs") {
    // A supplied log_dir replaces the logger's own folder. It is called here and again for the
    // open, so it must return the same path both times.
    const auto dir = actions.log_dir ? actions.log_dir() : log::log_dir();
    // The folder may have been deleted while the program ran, so it is made again before it is
    // opened. With an error_code a failure does not throw, and the open is tried regardless.
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    app.opener().open_path(actions.log_dir ? actions.log_dir() : log::log_dir());
  } else if (id == "reload") {
    const std::string main(config::kMainLabel);
    // The menu can be used while no main window exists; reload then does nothing.
    if (app.has_window(main)) app.eval_script(main, "location.reload()");
  } else if (id == "updates") {
    // Calling an empty std::function throws std::bad_function_call, hence the test before this
    // call and the one for diagnostics.
    if (actions.check_updates) actions.check_updates(app);
  } else if (id == "diagnostics") {
    if (actions.collect_diagnostics) actions.collect_diagnostics(app);
  }
}

}  // namespace lv
