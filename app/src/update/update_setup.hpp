#pragma once
#include <string>

#include "shell/app_handle.hpp"

namespace lv::update {

// Registers the update services (the program's updater over its own HTTP client, the clock, the
// running-work tests) and starts the update loop. Called once by the set-up step. A non-empty
// `pubkey_line` (a minisign public key line) replaces the built-in key; only tests give one.
void set_up_updates(shell::AppHandle& app, std::string pubkey_line = {});

}  // namespace lv::update
