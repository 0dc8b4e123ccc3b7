#pragma once
// The one application state every command shares, the import status the page follows, and the
// event helpers. The set-up step creates one AppState and registers it as managed state; a
// command finds it through `app_state(msg)` (command.hpp). A new command family reads the members
// it needs here and sends its events with `emit_to_main`.
//
// The import status belongs to the flow that set a busy kind: `scanning`/`reviewing` to its scan
// id, `importing` to its job id. A flow claims it with `claim_import_status` (one check-and-write)
// and writes later only with `set_import_status_for` (lands while the status is still its own or
// `idle`), so a late writer never overwrites a newer flow.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/work_gate.hpp"
#include "bridge/pickers.hpp"
#include "bridge/running_work.hpp"
#include "bridge/runtime.hpp"
#include "import/import_core.hpp"
#include "records.hpp"
#include "shell/app_handle.hpp"
#include "usb/listing.hpp"
#include "util/clock.hpp"

namespace lv {
class DriveBackend;
}

namespace lv::bridge {

// --- Import status ------------------------------------------------------------------------------

namespace status {
struct Idle {};
struct Scanning {
  std::string scan_id;
  std::string folder;
  std::string phase;  // "finding" or "checking"
  std::uint64_t found = 0;
  std::uint64_t checked = 0;
  std::uint64_t total = 0;
  std::uint64_t started_at = 0;
};
struct Reviewing {
  std::string scan_id;
  std::string folder;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t started_at = 0;
};
struct Review {
  std::string folder;
  shell::Json scan;
  shell::Json result;
};
struct Importing {
  std::string job_id;
  std::string folder;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<std::uint64_t> eta;
  bool paused = false;
  std::string state;
  std::uint64_t started_at = 0;
};
struct Done {
  std::string folder;
  shell::Json result;
};
struct Problem {
  std::string folder;
  std::string message;
  std::optional<std::string> job_id;
  std::optional<std::string> retry;  // "import", "review" or none
};
}  // namespace status

using ImportStatus = std::variant<status::Idle, status::Scanning, status::Reviewing, status::Review,
                                  status::Importing, status::Done, status::Problem>;

// "idle", "scanning", ...
std::string_view status_kind(const ImportStatus& s);
// True for scanning, reviewing and importing.
bool is_busy_kind(const ImportStatus& s);
// The scan id of scanning/reviewing, the job id of importing; empty for the other kinds.
std::string_view status_owner(const ImportStatus& s);
// The JSON object: `kind` first, then the kind's fields in order.
shell::Json import_status_json(const ImportStatus& s);
std::string serialize_import_status(const ImportStatus& s);

// Which statuses a flow (a scan, review or run) may overwrite. It may always overwrite the busy
// status it set itself; this says what else it may overwrite.
enum class Landing {
  own_only,         // only on the flow's own busy status
  own_or_idle,      // also on `idle` (the usual rule of a flow's later writes)
  own_or_not_busy,  // also on any status that is not busy
};

// The import status behind its own lock. Every write also marks the import busy or not in the
// work gate; a write that would make it busy while an update installs does not land. The writes
// say whether they landed; none of them emits (the functions below do).
class ImportStatusCell {
 public:
  explicit ImportStatusCell(std::shared_ptr<WorkGate> gate);
  bool set(ImportStatus s);
  // Lands only when the status is not busy.
  bool claim(ImportStatus s);
  // Lands where `landing` allows for the flow `owner`.
  bool set_for(std::string_view owner, ImportStatus s, Landing landing);
  // Lands unless a scan or review is running.
  bool claim_for_run(ImportStatus s);
  // Applies `change` to a copy of the status and writes the copy; returns the status after it.
  ImportStatus update(const std::function<void(ImportStatus&)>& change);
  ImportStatus current() const;
  bool busy() const;
  bool scan_or_review_running() const;

 private:
  bool write(ImportStatus s);  // mutex_ held
  std::shared_ptr<WorkGate> gate_;
  mutable std::mutex mutex_;
  ImportStatus status_ = status::Idle{};
};

// --- Application state --------------------------------------------------------------------------

// A listing of chosen designs kept by the last successful USB plan.
struct CachedListing {
  std::string drive_id;
  std::string profile_id;
  std::vector<UsbItem> items;
  std::vector<std::uint8_t> data_key;
  shell::Json selection;
  // A digest of the API base and token it was fetched with: another sign-in never uses it.
  std::string account;
};

// The listing kept by the last successful USB plan for the load that follows it. Its lock is
// held only to look at, take or replace what is kept, never across network or disk work.
class UsbState {
 public:
  // Replaces what is kept, whatever it was made for.
  void keep(CachedListing listing);
  // Takes the kept listing out when it was made for this drive, profile, selection (as a JSON
  // value) and sign-in, leaving nothing kept; otherwise nothing, and what is kept stays.
  std::optional<UsbListing> take_matching(std::string_view drive_id, std::string_view profile_id,
                                          const shell::Json& selection, std::string_view account);

 private:
  std::mutex mutex_;
  std::optional<CachedListing> cached_;  // guarded by mutex_
};

struct AppState : std::enable_shared_from_this<AppState> {
  AppState(std::shared_ptr<ImportCore> core, std::shared_ptr<DriveBackend> drives,
           std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>());

  std::shared_ptr<ImportCore> core;
  std::shared_ptr<DriveBackend> drives;  // null until a backend exists
  std::shared_ptr<std::atomic<bool>> usb_stop = std::make_shared<std::atomic<bool>>(false);
  // The import's busy mark, the count of USB drive operations in progress and the update
  // install meet here; the set-up step shares it with the update flow.
  std::shared_ptr<WorkGate> gate = std::make_shared<WorkGate>();

  RunningImports imports;
  RunningScans scans;

  std::shared_ptr<UsbState> usb = std::make_shared<UsbState>();

  // The paths the pickers handed to the page, by the text it was given (a scan reads their bytes).
  std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>();

  ImportStatusCell status{gate};

  // Monotonic time of the scan progress throttle.
  std::shared_ptr<Clock> clock = system_clock();
  std::shared_ptr<Runtime> runtime;
};

// One USB drive operation in progress, counted in the work gate from the moment the command's
// arguments have passed until its work has ended (or never started). While an update installs
// nothing is counted and `begun()` is false: the command answers `busy`.
class UsbWork {
 public:
  explicit UsbWork(std::shared_ptr<WorkGate> gate)
      : gate_(std::move(gate)), counted_(gate_->begin_usb_work()) {}
  UsbWork(const UsbWork&) = delete;
  UsbWork& operator=(const UsbWork&) = delete;
  ~UsbWork() { end(); }
  bool begun() const { return counted_.load(); }
  void end() {
    if (counted_.exchange(false)) gate_->end_usb_work();
  }

 private:
  std::shared_ptr<WorkGate> gate_;
  std::atomic<bool> counted_;
};

// Sends an event to the window `main`. Failures are the shell's and ignored.
void emit_to_main(shell::AppHandle& app, std::string_view event, const shell::Json& payload);
void emit_import_status(shell::AppHandle& app, const ImportStatus& s);

// Replaces the status and emits it.
void set_import_status(shell::AppHandle& app, AppState& state, ImportStatus s);
// Every write of the status also marks the import busy or not in the work gate; a write that
// would make it busy while an update installs does not land.

// Writes `s` only when the status is not busy; emits when it landed. False: busy (or an update
// installs), nothing changed.
bool claim_import_status(shell::AppHandle& app, AppState& state, ImportStatus s);
// Writes `s` only where `landing` allows for the flow `owner`; emits when it landed.
bool set_import_status_for(shell::AppHandle& app, AppState& state, std::string_view owner, ImportStatus s,
                           Landing landing = Landing::own_or_idle);
// Claims the status for an import run: lands unless a scan or review is running.
bool claim_import_status_for_run(shell::AppHandle& app, AppState& state, ImportStatus s);
// Changes the status in place under its lock (the function may leave it unchanged), then emits
// a copy of it, changed or not.
void update_import_status(shell::AppHandle& app, AppState& state,
                          const std::function<void(ImportStatus&)>& change);
ImportStatus current_import_status(AppState& state);

// Milliseconds since the Unix epoch (0 before it).
std::uint64_t now_millis();

// Stops every import run, scan and USB load, raises the work gate's quit flag (for the update
// flow, whose threads the set-up step counts here too) and waits up to `timeout` for that work
// to end. Called before the application goes away. True when everything ended.
bool stop_all_work(AppState& state, std::chrono::milliseconds timeout);

}  // namespace lv::bridge
