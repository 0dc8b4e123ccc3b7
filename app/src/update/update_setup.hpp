#pragma once
#include <string>

#include "shell/app_handle.hpp"
#include "update/update.hpp"

namespace lv::update {

// Registers the update services (the program's updater over its own HTTP client, the clock, the
// thread starter) and starts the update loop through `start_thread`. Called once by the set-up
// step, after it has put the work gate under managed state. A non-empty `pubkey_line` (a
// minisign public key line) replaces the built-in key; only tests give one.
void set_up_updates(shell::AppHandle& app, ThreadStarter start_thread, std::string pubkey_line = {});

}  // namespace lv::update
