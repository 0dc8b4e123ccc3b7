#include "setup.hpp"

#include <filesystem>

#include "api.hpp"
#include "bridge/app_state.hpp"
#include "config.hpp"
#include "import/import_core.hpp"
#include "import/staging.hpp"
#include "job_store.hpp"
#include "update/update_setup.hpp"
#include "windows.hpp"

namespace lv {

namespace {

// The one HTTP client: HTTPS only unless the web app itself is a plain-http page of this machine;
// a client with default settings when that one cannot be built.
std::shared_ptr<const HttpClient> build_http_client(const std::string& origin) {
  if (auto client = HttpClient::create(http_settings_for_origin(origin))) return *client;
  HttpSettings defaults;
  defaults.user_agent.clear();
  defaults.connect_timeout = std::chrono::seconds(0);
  defaults.read_timeout = std::chrono::seconds(0);
  defaults.https_only = false;
  if (auto client = HttpClient::create(defaults)) return *client;
  return nullptr;
}

}  // namespace

// Runs on the main thread before any window exists. The application state, the menu bar and the
// update loop take their places between the import core and the windows as they are built.
std::expected<void, std::string> app_setup(shell::App& app, const ProgramOptions& options) {
  std::error_code ec;
  auto data = app.data_dir();
  if (data.empty()) data = std::filesystem::temp_directory_path(ec) / "loomvault";
  std::filesystem::create_directories(data, ec);
  if (ec) return std::unexpected("cannot create the data folder " + data.string() + ": " + ec.message());

  auto store = JobStore::open_in(data);
  if (!store) return std::unexpected("cannot open the job store: " + store.error().text());

  // Import folders left behind by an earlier run; no import can run yet.
  remove_leftover_import_dirs(system_temp_dir());

  const std::string origin = config::web_app_origin();
  auto http = build_http_client(origin);
  if (!http) return std::unexpected(std::string("cannot build the HTTP client"));
  auto core = std::make_shared<ImportCore>();
  core->api = std::make_shared<ApiClient>(std::move(http), origin);
  core->store = std::move(*store);
  app.state().manage(core);
  // The bridge's shared state; no drive backend until one exists for this system.
  app.state().manage(std::make_shared<bridge::AppState>(core, nullptr));
  update::set_up_updates(app);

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
