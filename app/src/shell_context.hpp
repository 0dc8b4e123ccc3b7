#pragma once
// The one constant value handed to the window shell at start-up.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "acl.hpp"
#include "assets.hpp"
#include "config.hpp"

namespace lv {

struct ShellContext {
  config::ShellConfig config;
  config::PackageInfo package;
  acl::AccessList acl;
  const assets::PackedAssets* assets = nullptr;
  std::string_view default_icon_rgba;  // 32 x 32 RGBA
  // The shell's own script, then those of the clipboard, dialog, opener, updater and
  // window-state plugins: every page of every window gets them, in this order.
  std::vector<std::string_view> page_scripts;
};

// Built from constants only; an error means a malformed built-in value.
std::expected<ShellContext, std::string> shell_context();

}  // namespace lv
