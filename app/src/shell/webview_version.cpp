/*
 * Joins the three version numbers reported by the loaded WebKitGTK library with dots.
 */
#include "shell/webview_version.hpp"

#include <webkit2/webkit2.h>

namespace lv::shell {
std::string webview_version() {
  return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}
}  // namespace lv::shell
