/*
 * Gives each PageError a short code and a sentence for the user, and joins the two into the object
 * the page receives. Errors may share a code and differ only in the sentence, so the code alone
 * doesn't identify the error.
 */
#include "bridge/page_error.hpp"

#include "bridge/ui_error.hpp"

namespace lv::bridge {

std::string_view page_error_code(PageError e) {
  switch (e) {
    case PageError::invalid:
    case PageError::not_zip:
      return "invalid";
    case PageError::too_big:
      return "too_big";
    case PageError::write_failed:
      return "write_failed";
    case PageError::print_failed:
      return "print_failed";
    case PageError::print_busy:
      return "busy";
    case PageError::browser_failed:
    case PageError::log_folder_failed:
      return "error";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so
  // compilers that warn about unhandled enumerators can point out a new one.
  return "error";
}

std::string_view page_error_message(PageError e) {
  switch (e) {
    case PageError::invalid:
      return msg::invalid;
    case PageError::too_big:
      return msg::too_big;
    case PageError::write_failed:
      return msg::write_failed;
    case PageError::print_failed:
      return msg::print_failed;
    case PageError::print_busy:
      return msg::window_busy;
    case PageError::not_zip:
      return "Choose a file that ends in .zip.";
    case PageError::browser_failed:
      return msg::browser_failed;
    case PageError::log_folder_failed:
      return msg::log_folder_failed;
  }
  return msg::invalid;
}

shell::Json page_error_json(PageError e) {
  shell::Json j = shell::Json::object();
  j["code"] = std::string(page_error_code(e));
  j["message"] = std::string(page_error_message(e));
  return j;
}

}  // namespace lv::bridge
