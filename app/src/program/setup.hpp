#pragma once
// The one-time set-up step, run by the shell when the event loop starts.
#include <expected>
#include <filesystem>
#include <string>

#include "program/program.hpp"
#include "shell/app_handle.hpp"

namespace lv {

std::expected<void, std::string> app_setup(shell::AppHandle& app, const ProgramOptions& options);

// Where the data lives when the shell gives no data folder: a folder of this user's own inside
// the private temporary folder, never a shared one that another user could make first.
std::expected<std::filesystem::path, std::string> fallback_data_dir();

// A second launch: brings the window `main` back from the minimised state and asks it to take
// the focus (a hidden window stays hidden).
void focus_main_window(shell::AppHandle& app);

}  // namespace lv
