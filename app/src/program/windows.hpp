#pragma once
// The two windows: the splash page at once, the web app hidden behind it, and the one-time
// switch between them.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "shell/app_handle.hpp"

namespace lv {

using Revealed = std::shared_ptr<std::atomic<bool>>;
using MonoClock = std::function<std::chrono::steady_clock::time_point()>;

// The script that defines the read-only desktop descriptor on pages of the web-app origin only.
std::string desktop_descriptor_script();
// "window.__LV_SPLASH__ = { version: "1.1.1" };"
std::string splash_script();

// `extra_script` runs in the splash page after the splash script (empty in the program).
std::expected<void, std::string> open_splash_window(shell::AppHandle& app,
                                                    const std::string& extra_script = {});
std::expected<void, std::string> open_main_window(
    shell::AppHandle& app, Revealed revealed, std::chrono::steady_clock::time_point setup_started,
    MonoClock now = [] { return std::chrono::steady_clock::now(); });
// How long a finished service page still waits so that the splash stays at least 5 s.
std::chrono::nanoseconds reveal_delay(std::chrono::steady_clock::time_point setup_started,
                                      std::chrono::steady_clock::time_point now);
// Asks the main loop for the reveal once the delay has passed.
void schedule_reveal(shell::AppHandle& app, Revealed revealed, std::chrono::nanoseconds delay);
// Shows and focuses `main`, then closes `splash`; only the first call does anything.
void reveal_main_window(shell::AppHandle& app, std::atomic<bool>& revealed);

}  // namespace lv
