#pragma once
// Start-up of the program, from logging to the running event loop.
#include <string>

namespace lv {

struct ProgramOptions {
  // Runs in the splash page after its own initialization script; empty in the program.
  std::string extra_splash_script;
  // Stand-in camera and microphone for the web app (tests only).
  bool mock_capture_devices = false;
  // The key line of a minisign public key the updater trusts in place of the built-in one (tests
  // only); empty in the program.
  std::string updater_pubkey_line;
};

// The exit status: 0 for a second launch (handed over to the running instance, or finding the
// data folder held by it); 1 when the application cannot be built or the set-up step fails,
// after one line on standard error; 101 when the log writer or the configuration fails, also
// after one line there; otherwise the window shell's status at the end of the event loop.
int run_program(const ProgramOptions& options);

}  // namespace lv
