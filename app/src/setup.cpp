#include "setup.hpp"

#include <filesystem>

#include "config.hpp"
#include "windows.hpp"

namespace lv {

// Runs on the main thread before any window exists. The job store, the HTTP client, the
// application state, the menu bar and the update loop take their places between the data folder
// and the windows as they are built.
std::expected<void, std::string> app_setup(shell::App& app, const ProgramOptions& options) {
  std::error_code ec;
  auto data = app.data_dir();
  if (data.empty()) data = std::filesystem::temp_directory_path(ec) / "loomvault";
  std::filesystem::create_directories(data, ec);
  if (ec) return std::unexpected("cannot create the data folder " + data.string() + ": " + ec.message());

  const auto started = std::chrono::steady_clock::now();
  if (auto r = open_splash_window(app, options.extra_splash_script); !r) return r;
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  schedule_reveal(app, revealed, std::chrono::seconds(20));
  return open_main_window(app, revealed, started);
}

void focus_main_window(shell::App& app) {
  const std::string label(config::kMainLabel);
  if (!app.has_window(label)) return;
  app.unminimize(label);
  app.focus(label);
}

}  // namespace lv
