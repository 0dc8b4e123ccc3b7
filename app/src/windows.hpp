#pragma once
// The two windows: the splash page at once, the web app hidden behind it, and the one-time
// switch between them.
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "shell/app.hpp"

namespace lv {

using Revealed = std::shared_ptr<std::atomic<bool>>;

// `extra_script` runs in the splash page after the splash script (empty in the program).
std::expected<void, std::string> open_splash_window(shell::App& app, const std::string& extra_script = {});
std::expected<void, std::string> open_main_window(shell::App& app, Revealed revealed,
                                                  std::chrono::steady_clock::time_point setup_started);
// Starts a timer thread that asks the main thread for the reveal after the delay.
void schedule_reveal(shell::App& app, Revealed revealed, std::chrono::nanoseconds delay);
// Shows and focuses `main`, then closes `splash`; only the first call does anything.
void reveal_main_window(shell::App& app, std::atomic<bool>& revealed);

}  // namespace lv
