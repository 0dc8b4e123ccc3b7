#pragma once
// The commands that serve the page itself: program information, the token, the browser, the log
// folder, files handed over for saving or printing, and the folder and ZIP pickers.
#include "shell/ipc.hpp"

namespace lv::bridge {

void desktop_app_info(shell::CommandMessage& msg);
void desktop_app_set_token(shell::CommandMessage& msg);
void desktop_app_open_log_folder(shell::CommandMessage& msg);
void desktop_app_check_updates(shell::CommandMessage& msg);
void desktop_app_copy_diagnostics(shell::CommandMessage& msg);
void desktop_open_in_browser(shell::CommandMessage& msg);
void desktop_file_save(shell::CommandMessage& msg);
void desktop_file_print(shell::CommandMessage& msg);
void desktop_import_choose_folder(shell::CommandMessage& msg);
void desktop_import_choose_zip(shell::CommandMessage& msg);

}  // namespace lv::bridge
