#pragma once
#include <string>

namespace lv::shell {
// The version of the system web view library ("2.50.1").
std::string webview_version();
}  // namespace lv::shell
