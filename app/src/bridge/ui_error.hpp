#pragma once
// The user error every failing command answers with: a short code the page branches on and one
// sentence it shows unchanged. Another command family raises its own with `new_ui_error` (or the
// named sentences below) and maps core failures with the three mappers, each of which writes one
// WARN line with the field `code` (the USB mapper adds the error's `cause`: what was being done,
// the path on the drive and the system error or HTTP phase or status; never a token or query).
#include <string>
#include <string_view>

#include "api.hpp"
#include "drive/drive_error.hpp"
#include "import/import_error.hpp"
#include "shell/ipc.hpp"
#include "usb/usb_error.hpp"

namespace lv::bridge {

struct UiError {
  std::string code;
  std::string message;
  bool operator==(const UiError&) const = default;
};

UiError new_ui_error(std::string_view code, std::string_view message);
// {"code": ..., "message": ...}
shell::Json ui_error_to_json(UiError error);

UiError import_error_to_ui(ImportError error);
UiError usb_error_to_ui(UsbError error);
UiError drive_error_to_ui(DriveError error);

// The sentences the bridge raises itself.
namespace msg {
inline constexpr std::string_view invalid = "That request isn't valid.";
inline constexpr std::string_view import_not_running = "That import isn't running.";
inline constexpr std::string_view source_unopenable = "That folder or ZIP file couldn't be opened.";
inline constexpr std::string_view review_not_found = "That import was not found. Choose the folder again.";
inline constexpr std::string_view import_busy =
    "Loomvault is already adding a folder. Let it finish, or stop it first.";
inline constexpr std::string_view window_busy =
    "Finish with the window that's open in Loomvault, then try again.";
inline constexpr std::string_view jobs_unlisted = "Your imports couldn't be listed.";
inline constexpr std::string_view browser_failed = "Your browser couldn't be opened.";
inline constexpr std::string_view log_folder_failed = "The log folder couldn't be opened.";
inline constexpr std::string_view write_failed =
    "The file couldn't be saved there. Choose another folder and try again.";
inline constexpr std::string_view too_big = "That file is too big to save from here.";
inline constexpr std::string_view print_failed =
    "The Print window couldn't be opened. Download the file and print it from your computer.";
inline constexpr std::string_view keep_track =
    "Loomvault couldn't keep track of this import on your computer.";
inline constexpr std::string_view import_stopped = "The import was stopped.";
// Answered when a command's work ended in an unexpected problem.
inline constexpr std::string_view unexpected = "Something went wrong. Please try again.";
}  // namespace msg

inline UiError invalid_request() { return new_ui_error("invalid", msg::invalid); }

}  // namespace lv::bridge
