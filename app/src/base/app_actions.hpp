#pragma once
// What the page's application commands ask of the layers above the bridge: an interactive
// update check and the diagnostics report. The set-up step puts one under managed state; without
// it the two commands answer as usual and do nothing.
#include <functional>

namespace lv {

namespace shell {
class AppHandle;
}

struct AppActions {
  // Starts one interactive update check and returns at once.
  std::function<void(shell::AppHandle&)> check_updates;
  // Puts the diagnostics report on the clipboard.
  std::function<void(shell::AppHandle&)> collect_diagnostics;
};

}  // namespace lv
