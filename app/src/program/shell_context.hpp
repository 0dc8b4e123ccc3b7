#pragma once
// The one constant value handed to the window shell at start-up.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/config.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/options.hpp"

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

using ContextBuild = std::function<std::expected<ShellContext, std::string>()>;
// Runs `build` (the program's is `shell_context`) on a thread of its own with an 8 MiB stack,
// inside the guarded entry, and waits for it. A failure (an error, an exception, a failed check,
// no thread) is reported once as an unexpected problem, with its cause; the error then says
// which step failed.
std::expected<ShellContext, std::string> build_context_on_thread(const ContextBuild& build);

// What the window shell is built from: the context's identity, scripts, packed pages and access
// list; a failed set-up step goes to the unexpected-problem report.
shell::ShellOptions shell_options(ShellContext context);

}  // namespace lv
