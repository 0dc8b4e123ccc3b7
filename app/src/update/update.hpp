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

#include "base/work_gate.hpp"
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

// Starts `body` on a thread that the program's quit awaits; false when no thread could start.
using ThreadStarter = std::function<bool(std::string_view what, std::function<void()> body)>;

// What the update flow needs besides the work gate (which tells whether an import or a USB drive
// operation runs, holds new work back during an install, and carries the quit), kept in the
// shell's managed state by the set-up step (tests put their own).
struct UpdateServices {
  // Gets the updater; fails when it cannot be set up.
  std::function<std::expected<std::shared_ptr<Updater>, std::string>()> updater;
  std::shared_ptr<Clock> clock = system_clock();
  // Starts the loop's and the manual checks' threads.
  ThreadStarter start_thread;
};

// The work gate under the shell's managed state, or a gate of its own when there is none (then
// nothing counts as running and nothing stops the flow).
std::shared_ptr<WorkGate> work_gate(shell::AppHandle& app);

std::shared_ptr<imp::State> update_state(shell::AppHandle& app);

// "You have the newest version, 1.1.1."
std::string up_to_date_text();

// A message box with one "OK" button, parented to `main` when it exists; returns once closed, or
// when the program quits.
void update_dialog(shell::AppHandle& app, std::string_view title, std::string_view text,
                   shell::MessageKind kind);

// One check, with its download and offer; returns when all of it has ended.
void check_for_update(shell::AppHandle& app, bool manual);

// Offers a downloaded update and installs it when the user agrees; returns unless the program
// restarts.
void offer_update(shell::AppHandle& app, std::shared_ptr<const DownloadedUpdate> update);

// Checks 20 seconds after it starts, then 21600 seconds after the end of each check; returns only
// when the program quits.
void update_loop(shell::AppHandle& app);

// Starts the update loop on a thread of its own (the set-up step calls it once).
void start_update_loop(shell::AppHandle& app);

// Starts one interactive check on a thread of its own and returns at once.
void check_updates_now(shell::AppHandle& app);

}  // namespace lv::update
