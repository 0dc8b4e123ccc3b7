/*
 * Maps command names to their functions and runs the one that a message asks for. The shell hands
 * in a message; a name in the table is run and counts as handled even if it fails, while an
 * unlisted name goes back to the shell unanswered. Commands answer for themselves, and only a
 * failed run gets its reply from here.
 */
#include "bridge/invoke_handler.hpp"

#include <algorithm>
#include <array>

#include "base/problem.hpp"
#include "bridge/command.hpp"
#include "bridge/drive_commands.hpp"
#include "bridge/import_commands.hpp"
#include "bridge/page_commands.hpp"
#include "bridge/runtime.hpp"
#include "bridge/usb_load_commands.hpp"

namespace lv::bridge {

namespace {

// One line per command, in byte order of the names.
constexpr auto kTable = std::to_array<Command>({
    {"desktop_app_check_updates", &desktop_app_check_updates},
    {"desktop_app_copy_diagnostics", &desktop_app_copy_diagnostics},
    {"desktop_app_info", &desktop_app_info},
    {"desktop_app_open_log_folder", &desktop_app_open_log_folder},
    {"desktop_app_set_token", &desktop_app_set_token},
    {"desktop_file_print", &desktop_file_print},
    {"desktop_file_save", &desktop_file_save},
    {"desktop_import_cancel", &desktop_import_cancel},
    {"desktop_import_choose_folder", &desktop_import_choose_folder},
    {"desktop_import_choose_zip", &desktop_import_choose_zip},
    {"desktop_import_dismiss", &desktop_import_dismiss},
    {"desktop_import_jobs", &desktop_import_jobs},
    {"desktop_import_pause", &desktop_import_pause},
    {"desktop_import_resume", &desktop_import_resume},
    {"desktop_import_retry", &desktop_import_retry},
    {"desktop_import_review", &desktop_import_review},
    {"desktop_import_scan", &desktop_import_scan},
    {"desktop_import_start", &desktop_import_start},
    {"desktop_import_status", &desktop_import_status},
    {"desktop_open_in_browser", &desktop_open_in_browser},
    {"desktop_usb_clean", &desktop_usb_clean},
    {"desktop_usb_drives", &desktop_usb_drives},
    {"desktop_usb_eject", &desktop_usb_eject},
    {"desktop_usb_format", &desktop_usb_format},
    {"desktop_usb_load", &desktop_usb_load},
    {"desktop_usb_plan_load", &desktop_usb_plan_load},
});

}  // namespace

// The span points at a constant table with static lifetime, so callers may keep it.
std::span<const Command> commands() { return kTable; }

bool invoke_handler(shell::CommandMessage& msg) {
  // A linear search for the exact name. It doesn't rely on the table's order.
  const auto it =
      std::find_if(kTable.begin(), kTable.end(), [&](const Command& c) { return c.name == msg.command; });
  if (it == kTable.end()) return false;
  // If `guarded` reports a failure, the page gets a general error so that its call doesn't stay
  // open. A command that has already moved the responder out leaves it null, and then no reply is
  // sent here.
  if (!guarded(msg.command, [&] { it->run(msg); }) && msg.responder)
    send_reply(*msg.responder, std::unexpected(unexpected_ui_error()));
  // True after a failure as well, or the shell would add its own "not found" answer.
  return true;
}

}  // namespace lv::bridge
