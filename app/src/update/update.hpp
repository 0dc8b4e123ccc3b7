#pragma once
// Keeping the program current: the silent update loop, the interactive check, the download with
// its progress on the window `main`, and the offer to restart into the new version.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"
#include "update/updater.hpp"
#include "util/clock.hpp"

namespace lv::update {

// One downloaded, verified update; never changed once made.
struct DownloadedUpdate {
  UpdateDescription update;
  std::string bytes;
};

namespace imp {
// The update module's one shared state, kept in the shell's managed state.
struct State {
  std::mutex mutex;  // guards `downloaded`
  std::shared_ptr<const DownloadedUpdate> downloaded;
  std::atomic<bool> checking{false};
  // One install at a time, whatever number of offers is answered.
  std::mutex install;
};
}  // namespace imp

// What the update flow needs besides the application state (which tells whether an import or a
// USB drive operation runs), kept in the shell's managed state by the set-up step (tests put
// their own).
struct UpdateServices {
  // Gets the updater; fails when it cannot be set up.
  std::function<std::expected<std::shared_ptr<Updater>, std::string>()> updater;
  std::shared_ptr<Clock> clock = system_clock();
};

// Set while an update is being installed and the program restarted: new scans and USB drive
// operations answer `busy` instead of starting.
bool is_installing();

// Sets the installing flag for as long as it lives.
class InstallingScope {
 public:
  InstallingScope();
  ~InstallingScope();
  InstallingScope(const InstallingScope&) = delete;
  InstallingScope& operator=(const InstallingScope&) = delete;
};

std::shared_ptr<imp::State> update_state(shell::AppHandle& app);

// "You have the newest version, 1.1.1."
std::string up_to_date_text();

// A message box with one "OK" button, parented to `main` when it exists; returns once closed.
void update_dialog(shell::AppHandle& app, std::string_view title, std::string_view text,
                   shell::MessageKind kind);

// One check, with its download and offer; returns when all of it has ended.
void check_for_update(shell::AppHandle& app, bool manual);

// Offers a downloaded update and installs it when the user agrees; returns unless the program
// restarts.
void offer_update(shell::AppHandle& app, std::shared_ptr<const DownloadedUpdate> update);

// Checks 20 seconds after it starts, then 21600 seconds after the end of each check; never returns.
[[noreturn]] void update_loop(shell::AppHandle& app);

// Starts the update loop on a thread of its own (the set-up step calls it once).
void start_update_loop(shell::AppHandle& app);

// Starts one interactive check on a thread of its own and returns at once.
void check_updates_now(shell::AppHandle& app);

}  // namespace lv::update
