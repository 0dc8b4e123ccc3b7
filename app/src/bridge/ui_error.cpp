/*
 * Turns the core's import, USB and drive errors into the code and sentence a command answers with.
 * A mapper takes its error by value, picks the pair by the error's kind and, for import and USB
 * errors that wrap an API error, by the kind of that inner error as well. It logs one warning
 * before it returns, so a caller that maps an error has also logged it and must map each failure
 * just once. Building an error directly or turning it into JSON logs nothing.
 */
#include "bridge/ui_error.hpp"

#include "util/log.hpp"

namespace lv::bridge {

namespace {

constexpr std::string_view kSignedOut = "Please sign in to Loomvault again.";
constexpr std::string_view kOffline = "Loomvault can't reach the internet right now.";
constexpr std::string_view kUnreadable = "Loomvault got an answer it didn't understand.";

// Takes the error by value and hands it back, so a mapper can log and return in one expression.
// The log line gets the code but not the sentence, nor any detail the core error carried.
UiError logged(std::string_view log_message, UiError e) {
  log::warn(log_message, {log::field("code", e.code)});
  return e;
}

}  // namespace

UiError new_ui_error(std::string_view code, std::string_view message) {
  return UiError{std::string(code), std::string(message)};
}

// Both strings are moved out of the by-value parameter; a caller that still needs its error must
// pass a copy.
shell::Json ui_error_to_json(UiError error) {
  shell::Json j = shell::Json::object();
  j["code"] = std::move(error.code);
  j["message"] = std::move(error.message);
  return j;
}

UiError import_error_to_ui(ImportError error) {
  // Starts with an empty code and message, which the switch replaces. A kind added to the enum
  // needs its own case here, or the page gets an empty code to branch on.
  UiError e;
  switch (error.kind) {
    case ImportError::Kind::Api:
      switch (error.api.kind) {
        case ApiError::Kind::SignedOut:
          e = new_ui_error("signed_out", kSignedOut);
          break;
        case ApiError::Kind::Offline:
          e = new_ui_error("offline", kOffline);
          break;
        case ApiError::Kind::Server:
          // The one case where the page sees the service's own code: a server error with the code
          // "storage" reaches it as "storage", together with the service's sentence.
          e = UiError{std::move(error.api.code), std::move(error.api.message)};
          break;
        case ApiError::Kind::Unreadable:
          e = new_ui_error("error", kUnreadable);
          break;
      }
      break;
    case ImportError::Kind::Db:
      e = new_ui_error("error", msg::keep_track);
      break;
    case ImportError::Kind::NotFound:
      e = new_ui_error("not_found", "That import was not found.");
      break;
  }
  return logged("import action failed", std::move(e));
}

UiError usb_error_to_ui(UsbError error) {
  UiError e;
  switch (error.kind) {
    case UsbError::Kind::Api:
      switch (error.api.kind) {
        case ApiError::Kind::SignedOut:
          e = new_ui_error("signed_out", kSignedOut);
          break;
        case ApiError::Kind::Offline:
          e = new_ui_error("offline", kOffline);
          break;
        case ApiError::Kind::Server:
          // Unlike the import mapper, this drops the service's code and keeps only its sentence,
          // so the same "storage" error reaches the page as "offline" with the text "A design
          // couldn't be downloaded."
          e = UiError{"offline", std::move(error.api.message)};
          break;
        case ApiError::Kind::Unreadable:
          // An unreadable answer also counts as "offline" during a USB action, while an import
          // reports it as "error". The sentence is the same in both.
          e = new_ui_error("offline", kUnreadable);
          break;
      }
      break;
    case UsbError::Kind::Full:
      e = new_ui_error("full", "Your USB drive is full. Choose fewer designs or use a bigger drive.");
      break;
    case UsbError::Kind::Gone:
      e = new_ui_error("gone", "The drive was unplugged or stopped answering.");
      break;
    case UsbError::Kind::UnknownProfile:
      e = new_ui_error("invalid", "That machine type isn't known.");
      break;
    case UsbError::Kind::Verify:
      e = new_ui_error("verify", "A design didn't copy correctly. Try again.");
      break;
    case UsbError::Kind::Stopped:
      e = new_ui_error("stopped", "Copying was stopped.");
      break;
  }
  // The cause is for the log only: what was being done, where on the drive and why.
  log::warn("usb action failed", {log::field("code", e.code), log::field("cause", error.cause)});
  // The cause stays out of the returned value, so the page can't show it.
  return e;
}

UiError drive_error_to_ui(DriveError error) {
  UiError e;
  switch (error.kind) {
    case DriveError::Kind::NotAvailable:
      e = new_ui_error("not_available", "This isn't available in the Mac version yet.");
      break;
    case DriveError::Kind::Gone:
      e = new_ui_error("gone", "That drive isn't plugged in any more.");
      break;
    case DriveError::Kind::Changed:
      e = new_ui_error("changed", "That drive changed since you chose it. Choose it again.");
      break;
    case DriveError::Kind::NotRemovable:
      e = new_ui_error("not_removable", "Loomvault only sets up USB drives.");
      break;
    case DriveError::Kind::PermissionDenied:
      e = new_ui_error("permission_denied", "Permission to set up the drive wasn't given.");
      break;
    case DriveError::Kind::Busy:
      e = new_ui_error("busy", "The drive is in use. Close any windows showing the drive and try again.");
      break;
    case DriveError::Kind::FormatFailed:
      e = new_ui_error("format_failed",
                       "The drive couldn't be set up. Unplug it, plug it back in and try again.");
      break;
    case DriveError::Kind::Io:
      e = new_ui_error("io", "The drive couldn't be read.");
      break;
  }
  // Only the code is logged, so text given to an error such as FormatFailed is found neither in
  // the answer nor in the log.
  return logged("drive action failed", std::move(e));
}

}  // namespace lv::bridge
