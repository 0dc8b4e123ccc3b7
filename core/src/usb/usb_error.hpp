#pragma once
// The failure of the USB designs listing, the load planner and the load onto a drive.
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

  static UsbError of(Kind k) { return {k, {}}; }
  static UsbError from_api(ApiError e) { return {Kind::Api, std::move(e)}; }

  bool operator==(const UsbError&) const = default;
};

}  // namespace lv
