/*
 * Joins the attempted action and the errno text into one cause.
 */
#include "usb/usb_error.hpp"

#include <system_error>

namespace lv {

UsbError UsbError::system(Kind k, std::string_view what, int err) {
  return of(k, std::string(what) + ": " + std::system_category().message(err));
}

}  // namespace lv
