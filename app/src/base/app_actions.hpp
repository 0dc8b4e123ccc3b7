#pragma once
// What the page's application commands ask of the layers above the bridge: an interactive
// update check. The set-up step puts one under managed state; without it the command answers as
// usual and does nothing.
#include <functional>

namespace lv {

namespace shell {
class AppHandle;
}

struct AppActions {
  // Starts one interactive update check and returns at once.
  std::function<void(shell::AppHandle&)> check_updates;
};

}  // namespace lv
