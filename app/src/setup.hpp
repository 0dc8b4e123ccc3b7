#pragma once
// The one-time set-up step, run by the shell when the event loop starts.
#include <expected>
#include <string>

#include "program.hpp"
#include "shell/app.hpp"

namespace lv {

std::expected<void, std::string> app_setup(shell::App& app, const ProgramOptions& options);

// A second launch: brings the window `main` back from the minimised state and asks it to take
// the focus (a hidden window stays hidden).
void focus_main_window(shell::App& app);

}  // namespace lv
