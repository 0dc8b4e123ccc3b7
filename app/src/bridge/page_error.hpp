#pragma once
// Failures of the commands that serve the page itself (files, pickers, application commands),
// each with its fixed code and sentence for the page.
#include <expected>
#include <functional>
#include <string_view>

#include "shell/ipc.hpp"

namespace lv::bridge {

enum class PageError {
  invalid,            // invalid "That request isn't valid."
  too_big,            // too_big
  write_failed,       // write_failed
  print_failed,       // print_failed
  print_busy,         // busy: another dialog is attached to the main window
  not_zip,            // invalid "Choose a file that ends in .zip."
  browser_failed,     // error: the browser could not be opened
  log_folder_failed,  // error: the log folder could not be opened
};

std::string_view page_error_code(PageError e);
std::string_view page_error_message(PageError e);
// {"code", "message"}
shell::Json page_error_json(PageError e);

using PageResult = std::expected<shell::Json, PageError>;
// Receives a command's one answer.
using PageReply = std::function<void(PageResult)>;
// Runs blocking work off the main thread.
using Spawn = std::function<void(std::function<void()>)>;

}  // namespace lv::bridge
