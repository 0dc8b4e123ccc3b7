#pragma once
// The failure of a drive operation (listing, set-up, mount path, clean, eject).
#include <string>
#include <system_error>

namespace lv {

struct DriveError {
  enum class Kind {
    NotAvailable,      // the operation is not offered on this system
    Gone,              // the drive is not listed, not mounted, or has no description
    Changed,           // the disk under that number has another serial or size
    NotRemovable,      // the disk is not a USB drive
    PermissionDenied,  // the administrator prompt was dismissed
    Busy,              // the disk is in use (set-up refused, eject failed, another operation runs)
    FormatFailed,      // set-up failed with administrator rights too, or the volume did not mount
    Io,                // a process did not start, the disk list could not be read, ...
  };
  Kind kind = Kind::Io;
  std::string detail;     // FormatFailed: a short detail text; Io: what failed (for the log)
  std::error_code error;  // Io: the system error, when there is one

  static DriveError of(Kind k) { return {k, {}, {}}; }
  static DriveError format_failed(std::string detail) { return {Kind::FormatFailed, std::move(detail), {}}; }
  static DriveError io(std::string what, std::error_code ec = {}) { return {Kind::Io, std::move(what), ec}; }

  bool operator==(const DriveError&) const = default;
};

}  // namespace lv
