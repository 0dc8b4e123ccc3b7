#pragma once
// The one-time set-up step, run by the shell when the event loop starts.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "program/program.hpp"
#include "shell/app.hpp"
#include "shell/app_handle.hpp"

namespace lv {

// Fails with HandedOver when another instance of the program holds the data folder: that one
// goes on, and nothing here has touched the job store.
std::expected<void, shell::BuildError> app_setup(shell::AppHandle& app, const ProgramOptions& options);

// The file in the data folder whose advisory lock the running instance holds.
inline constexpr std::string_view kInstanceLockName = "instance.lock";

// This instance's hold on the data folder: an advisory lock on a file in it.
class InstanceLock;
// Takes the lock of the data folder and holds it for as long as the result lives; HandedOver
// when another process holds it.
std::expected<std::shared_ptr<InstanceLock>, shell::BuildError> lock_data_dir(
    const std::filesystem::path& data);

// Where the data lives when the shell gives no data folder: a folder of this user's own inside
// the private temporary folder, never a shared one that another user could make first.
std::expected<std::filesystem::path, std::string> fallback_data_dir();

// A second launch: brings the window `main` back from the minimised state and asks it to take
// the focus (a hidden window stays hidden).
void focus_main_window(shell::AppHandle& app);

}  // namespace lv
