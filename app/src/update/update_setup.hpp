#pragma once
#include "shell/app_handle.hpp"

namespace lv::update {

// Registers the update services (the program's updater over its own HTTP client, the clock, the
// running-work tests) and starts the update loop. Called once by the set-up step.
void set_up_updates(shell::AppHandle& app);

}  // namespace lv::update
