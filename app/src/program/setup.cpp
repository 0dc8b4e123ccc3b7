#include "program/setup.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include "api.hpp"
#include "base/app_actions.hpp"
#include "base/config.hpp"
#include "base/logging.hpp"
#include "base/problem.hpp"
#include "bridge/app_state.hpp"
#include "bridge/diag.hpp"
#include "drive/linux/linux_drives.hpp"
#include "import/import_core.hpp"
#include "import/staging.hpp"
#include "job_store.hpp"
#include "program/app_menu.hpp"
#include "program/windows.hpp"
#include "update/update.hpp"
#include "update/update_setup.hpp"
#include "util/process.hpp"

namespace lv {

namespace {

// The one HTTP client: HTTPS only unless the web app itself is a plain-http page of this machine.
// When it cannot be built, the second try drops only the optional extras (an own certificate
// store): HTTPS only, the time-outs and the user agent stay.
std::shared_ptr<const HttpClient> build_http_client(const std::string& origin) {
  auto settings = http_settings_for_origin(origin);
  if (auto client = HttpClient::create(settings)) return *client;
  settings.ca_pem.clear();
  if (auto client = HttpClient::create(settings)) return *client;
  return nullptr;
}

// The file is named; when its content is what SQLite cannot read, the way out is told too. The
// file itself is left as it is.
std::string job_store_open_error(const std::filesystem::path& file, const DbError& error) {
  std::string text = "cannot open the job store " + file.string() + ": " + error.text();
  // SQLite's primary result codes for a damaged file (SQLITE_CORRUPT) and for a file that is no
  // database at all (SQLITE_NOTADB).
  const int primary = error.code & 0xff;
  if (error.kind == DbError::Kind::Sqlite && (primary == 11 || primary == 26))
    text += ". Move that file aside to start with an empty import list.";
  return text;
}

std::unexpected<shell::BuildError> failed(std::string error) {
  return std::unexpected(shell::BuildError{std::move(error)});
}

}  // namespace

// The lock's file stays open with close-on-exec: the program that replaces this one at an update
// takes the lock afresh.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  ~InstanceLock() { ::close(fd_); }
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  int fd_;
};

std::expected<std::shared_ptr<InstanceLock>, shell::BuildError> lock_data_dir(
    const std::filesystem::path& data) {
  const auto file = data / kInstanceLockName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("cannot lock the data folder " + data.string() + ": " + std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(shell::BuildError{shell::HandedOver{}});
    return failed("cannot lock the data folder " + data.string() + ": " + std::strerror(err));
  }
  return std::make_shared<InstanceLock>(fd);
}

std::expected<std::filesystem::path, std::string> fallback_data_dir() {
  const auto own = system_temp_dir();
  // system_temp_dir() falls back to the shared folder itself when this user's cannot be had.
  if (own.filename() != "loomvault-" + std::to_string(::geteuid()))
    return std::unexpected("no private temporary folder for the data");
  const auto dir = own / "loomvault";
  if (auto r = ensure_private_dir(dir); !r)
    return std::unexpected("cannot create the data folder " + dir.string() + ": " + r.error().message());
  return dir;
}

// Runs on the main thread before any window exists; writes nothing to the log.
std::expected<void, shell::BuildError> app_setup(shell::AppHandle& app, const ProgramOptions& options) {
  // 1. From here on an unexpected problem shows its dialog.
  problem_dialog_app().set(app);

  // 2-4. The data folder and the job store with its schema.
  std::error_code ec;
  auto data = app.data_dir();
  if (data.empty()) {
    auto fallback = fallback_data_dir();
    if (!fallback) return failed(fallback.error());
    data = *fallback;
  }
  std::filesystem::create_directories(data, ec);
  if (ec) return failed("cannot create the data folder " + data.string() + ": " + ec.message());
  // One instance at a time works on the data folder; another one ends here, before the store.
  auto lock = lock_data_dir(data);
  if (!lock) return std::unexpected(lock.error());
  app.state().manage(std::move(*lock));  // held while the application lives
  auto store = JobStore::open_in(data);
  if (!store) return failed(job_store_open_error(data / kJobStoreFileName, store.error()));

  // 5. Import folders left behind by an earlier run; no import can run yet.
  remove_leftover_import_dirs(system_temp_dir());

  // 6-8. The HTTP client, the API client and the import core.
  const std::string origin = config::web_app_origin();
  auto http = build_http_client(origin);
  if (!http) return failed("cannot build the HTTP client");
  auto core = std::make_shared<ImportCore>();
  core->api = std::make_shared<ApiClient>(std::move(http), origin);
  core->store = std::move(*store);

  // The drive backend.
  auto drives =
      std::make_shared<LinuxDrives>(default_linux_drive_settings(), process::system_runner(), system_clock());

  // 9. The application state, registered before any window can call a command.
  app.state().manage(core);
  auto state = std::make_shared<bridge::AppState>(core, std::move(drives));
  app.state().manage(state);
  app.state().manage(state->gate);

  // 10-11. The menu bar.
  if (auto r = app.set_menu_bar(build_menu_bar()); !r) return failed(r.error());

  // 12. The update loop.
  // Its threads are counted with the bridge's work, which the quit stops and awaits.
  update::set_up_updates(
      app,
      [runtime = state->runtime](std::string_view what, std::function<void()> body) {
        return bridge::start_tracked_thread(*runtime, what, 0, std::move(body));
      },
      options.updater_pubkey_line);

  // How the page's command starts an update check.
  app.state().manage(
      std::make_shared<AppActions>(AppActions{[](shell::AppHandle& a) { update::check_updates_now(a); }}));

  // 13. The menu handler.
  MenuActions actions;
  actions.check_updates = [](shell::AppHandle& a) { update::check_updates_now(a); };
  actions.collect_diagnostics = [](shell::AppHandle& a) { diag::collect_diagnostics(a); };
  actions.log_dir = [] { return log::log_dir(); };
  app.on_menu_event(
      [actions](shell::AppHandle& a, const std::string& id) { menu_event_handler(a, id, actions); });

  // 14-17. The splash at once, the fallback reveal, the web app hidden behind the splash.
  const auto started = std::chrono::steady_clock::now();
  if (auto r = open_splash_window(app, options.extra_splash_script); !r) return failed(r.error());
  auto revealed = std::make_shared<std::atomic<bool>>(false);
  schedule_reveal(app, revealed, std::chrono::seconds(20));
  if (auto r = open_main_window(app, revealed, started); !r) return failed(r.error());
  return {};
}

void focus_main_window(shell::AppHandle& app) {
  const std::string label(config::kMainLabel);
  if (!app.has_window(label)) return;
  app.unminimize(label);
  app.focus(label);
}

}  // namespace lv
