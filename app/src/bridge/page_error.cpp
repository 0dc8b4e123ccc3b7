#include "bridge/page_error.hpp"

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
  return "error";
}

std::string_view page_error_message(PageError e) {
  switch (e) {
    case PageError::invalid:
      return "That request isn't valid.";
    case PageError::too_big:
      return "That file is too big to save from here.";
    case PageError::write_failed:
      return "The file couldn't be saved there. Choose another folder and try again.";
    case PageError::print_failed:
      return "The Print window couldn't be opened. Download the file and print it from your computer.";
    case PageError::print_busy:
      return "Finish with the window that's open in Loomvault, then try again.";
    case PageError::not_zip:
      return "Choose a file that ends in .zip.";
    case PageError::browser_failed:
      return "Your browser couldn't be opened.";
    case PageError::log_folder_failed:
      return "The log folder couldn't be opened.";
  }
  return "That request isn't valid.";
}

shell::Json page_error_json(PageError e) {
  shell::Json j = shell::Json::object();
  j["code"] = std::string(page_error_code(e));
  j["message"] = std::string(page_error_message(e));
  return j;
}

}  // namespace lv::bridge
