#pragma once
// The failure of the USB designs listing, the load planner and the load onto a drive.
#include <string>
#include <string_view>

#include "api.hpp"

namespace lv {

struct UsbError {
  enum class Kind {
    Api,             // the listing fetch or a design's download failed (carries the ApiError)
    Full,            // a write failed because the drive has no space left
    Gone,            // a folder, the temporary file, a write, the flush or the rename failed
    UnknownProfile,  // no machine profile has the given id
    Verify,          // the download does not decrypt or does not match the listing
    Stopped,         // the load was stopped before a file was started
  };
  Kind kind = Kind::Gone;
  ApiError api;  // Api only
  // For the log: what was being done, where on the drive (relative to its top) and why (the
  // system's error text, or the HTTP phase or status). Never a token or an address's query.
  std::string cause;

  static UsbError of(Kind k, std::string cause = {}) { return {k, {}, std::move(cause)}; }
  // `what` was being done when the API call failed; the cause adds the call's own.
  static UsbError from_api(ApiError e, std::string_view what = {}) {
    std::string cause = e.cause_text();
    if (!what.empty()) cause = std::string(what) + ": " + cause;
    return {Kind::Api, std::move(e), std::move(cause)};
  }
  // A system call on the drive failed with `err` while doing `what` (which names the path).
  static UsbError system(Kind k, std::string_view what, int err);

  // The cause does not take part: two failures the page sees alike are equal.
  bool operator==(const UsbError& o) const { return kind == o.kind && api == o.api; }
};

}  // namespace lv
