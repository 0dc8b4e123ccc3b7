/*
 * Holds the import status, decides which flow may change it, mirrors its busy state into the work
 * gate and sends it to the page as JSON. The claim and set functions copy the new status, let
 * ImportStatusCell decide under its lock, and emit the copy after that lock is released, only if
 * the write landed. Inside the cell every write goes through one function, which takes the gate's
 * lock while the cell's is held. The rest keeps one USB listing for a later load and stops all
 * work at shutdown.
 */
#include "bridge/app_state.hpp"

#include <chrono>

#include "base/config.hpp"
#include "drive/backend.hpp"

namespace lv::bridge {

namespace {

// Gathers the call operators of several lambdas in one object, so std::visit picks the lambda by
// the alternative's type. A new status kind without its own lambda does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

shell::Json opt_text(const std::optional<std::string>& t) {
  // An empty value becomes null, so the key is still present in the object.
  return t ? shell::Json(*t) : shell::Json(nullptr);
}

bool scan_or_review(const ImportStatus& s) {
  return std::holds_alternative<status::Scanning>(s) || std::holds_alternative<status::Reviewing>(s);
}

}  // namespace

std::string_view status_kind(const ImportStatus& s) {
  // Indexed by the variant's position, so the order must match the alternatives of ImportStatus:
  // Importing has index 4 and gives "importing". A kind added or moved there must be added or
  // moved here too.
  static constexpr std::string_view kinds[] = {"idle",      "scanning", "reviewing", "review",
                                               "importing", "done",     "problem"};
  return kinds[s.index()];
}

bool is_busy_kind(const ImportStatus& s) {
  return std::holds_alternative<status::Scanning>(s) || std::holds_alternative<status::Reviewing>(s) ||
         std::holds_alternative<status::Importing>(s);
}

// The view points into `s`, so it must not outlive that status or a change to it.
std::string_view status_owner(const ImportStatus& s) {
  if (const auto* x = std::get_if<status::Scanning>(&s)) return x->scan_id;
  if (const auto* x = std::get_if<status::Reviewing>(&s)) return x->scan_id;
  if (const auto* x = std::get_if<status::Importing>(&s)) return x->job_id;
  return {};
}

shell::Json import_status_json(const ImportStatus& s) {
  shell::Json j = shell::Json::object();
  j["kind"] = std::string(status_kind(s));
  // Keys are assigned in the order the tests expect in the serialized text, so moving a line
  // changes the output.
  std::visit(Overloaded{
                 [](const status::Idle&) {},
                 [&](const status::Scanning& x) {
                   j["scanId"] = x.scan_id;
                   j["folder"] = x.folder;
                   j["phase"] = x.phase;
                   j["found"] = x.found;
                   j["checked"] = x.checked;
                   j["total"] = x.total;
                   j["startedAt"] = x.started_at;
                 },
                 [&](const status::Reviewing& x) {
                   j["scanId"] = x.scan_id;
                   j["folder"] = x.folder;
                   j["files"] = x.files;
                   j["bytes"] = x.bytes;
                   j["startedAt"] = x.started_at;
                 },
                 [&](const status::Review& x) {
                   j["folder"] = x.folder;
                   j["scan"] = x.scan;
                   j["result"] = x.result;
                 },
                 [&](const status::Importing& x) {
                   j["jobId"] = x.job_id;
                   j["folder"] = x.folder;
                   j["done"] = x.done;
                   j["total"] = x.total;
                   j["eta"] = x.eta ? shell::Json(*x.eta) : shell::Json(nullptr);
                   j["paused"] = x.paused;
                   j["state"] = x.state;
                   j["startedAt"] = x.started_at;
                 },
                 [&](const status::Done& x) {
                   j["folder"] = x.folder;
                   j["result"] = x.result;
                 },
                 [&](const status::Problem& x) {
                   j["folder"] = x.folder;
                   j["message"] = x.message;
                   j["jobId"] = opt_text(x.job_id);
                   j["retry"] = opt_text(x.retry);
                 },
             },
             s);
  return j;
}

std::string serialize_import_status(const ImportStatus& s) { return import_status_json(s).dump(); }

ImportStatusCell::ImportStatusCell(std::shared_ptr<WorkGate> gate) : gate_(std::move(gate)) {}

bool ImportStatusCell::write(ImportStatus s) {
  // The gate is asked first: when it refuses, `status_` stays as it was and the two still agree.
  if (!gate_->mark_import(is_busy_kind(s))) return false;
  status_ = std::move(s);
  return true;
}

bool ImportStatusCell::set(ImportStatus s) {
  // No owner or kind is checked here, so this replaces even another flow's busy status; only the
  // gate can refuse it.
  std::lock_guard lock(mutex_);
  return write(std::move(s));
}

bool ImportStatusCell::claim(ImportStatus s) {
  std::lock_guard lock(mutex_);
  // The check and the write share one lock, so of two flows claiming an idle status at once, only
  // one lands.
  if (is_busy_kind(status_)) return false;
  return write(std::move(s));
}

bool ImportStatusCell::set_for(std::string_view owner, ImportStatus s, Landing landing) {
  std::lock_guard lock(mutex_);
  // The busy test matters because other kinds report an empty owner, which would otherwise match
  // an empty `owner`.
  const bool own = is_busy_kind(status_) && status_owner(status_) == owner;
  bool lands = own;
  // For flow "lv_a" on an `idle` status, `own` is false, so own_only refuses while the other two
  // land. On `done`, only own_or_not_busy lands.
  if (landing == Landing::own_or_idle) lands = own || std::holds_alternative<status::Idle>(status_);
  if (landing == Landing::own_or_not_busy) lands = own || !is_busy_kind(status_);
  if (!lands) return false;
  return write(std::move(s));
}

bool ImportStatusCell::claim_for_run(ImportStatus s) {
  std::lock_guard lock(mutex_);
  // Unlike claim(), this does not stop at `importing`: a run may replace the status of another
  // run.
  if (scan_or_review(status_)) return false;
  return write(std::move(s));
}

ImportStatus ImportStatusCell::update(const std::function<void(ImportStatus&)>& change) {
  std::lock_guard lock(mutex_);
  ImportStatus changed = status_;
  // Runs with the mutex held, so `change` must not call back into this cell. It works on a copy,
  // so an exception from it leaves the status untouched.
  change(changed);
  write(std::move(changed));  // refused only when it would turn busy during an install
  // Returns the status in force, which after a refused write is the old one and not `changed`.
  return status_;
}

ImportStatus ImportStatusCell::current() const {
  std::lock_guard lock(mutex_);
  return status_;
}

bool ImportStatusCell::busy() const {
  std::lock_guard lock(mutex_);
  return is_busy_kind(status_);
}

bool ImportStatusCell::scan_or_review_running() const {
  std::lock_guard lock(mutex_);
  return scan_or_review(status_);
}

void UsbState::keep(CachedListing listing) {
  std::lock_guard lock(mutex_);
  cached_ = std::move(listing);
}

std::optional<UsbListing> UsbState::take_matching(std::string_view drive_id, std::string_view profile_id,
                                                  const shell::Json& selection, std::string_view account) {
  std::lock_guard lock(mutex_);
  // All four must match. A mismatch leaves the listing in place, so a later call with the right
  // values can still take it.
  if (!cached_ || cached_->drive_id != drive_id || cached_->profile_id != profile_id ||
      !same_json_value(cached_->selection, selection) || cached_->account != account)
    return std::nullopt;
  // The items and the key are moved out and the cache cleared, so a second call with the same
  // arguments gets nothing.
  UsbListing listing{std::move(cached_->items), std::move(cached_->data_key)};
  cached_.reset();
  return listing;
}

AppState::AppState(std::shared_ptr<ImportCore> c, std::shared_ptr<DriveBackend> d, std::shared_ptr<Runtime> r)
    : core(std::move(c)), drives(std::move(d)), runtime(std::move(r)) {}

void emit_to_main(shell::AppHandle& app, std::string_view event, const shell::Json& payload) {
  app.emit_to(config::kMainLabel, event, payload);
}

void emit_import_status(shell::AppHandle& app, const ImportStatus& s) {
  emit_to_main(app, "import:status", import_status_json(s));
}

void set_import_status(shell::AppHandle& app, AppState& state, ImportStatus s) {
  // `s` is moved into the cell, so the event needs its own copy. Reading the cell again could pick
  // up another flow's newer status.
  ImportStatus copy = s;
  if (!state.status.set(std::move(s))) return;
  emit_import_status(app, copy);
}

bool claim_import_status(shell::AppHandle& app, AppState& state, ImportStatus s) {
  ImportStatus copy = s;
  if (!state.status.claim(std::move(s))) return false;
  emit_import_status(app, copy);
  return true;
}

bool set_import_status_for(shell::AppHandle& app, AppState& state, std::string_view owner, ImportStatus s,
                           Landing landing) {
  ImportStatus copy = s;
  if (!state.status.set_for(owner, std::move(s), landing)) return false;
  emit_import_status(app, copy);
  return true;
}

bool claim_import_status_for_run(shell::AppHandle& app, AppState& state, ImportStatus s) {
  ImportStatus copy = s;
  if (!state.status.claim_for_run(std::move(s))) return false;
  emit_import_status(app, copy);
  return true;
}

void update_import_status(shell::AppHandle& app, AppState& state,
                          const std::function<void(ImportStatus&)>& change) {
  // Emits whatever update() returns, so a refused change sends the unchanged status again.
  emit_import_status(app, state.status.update(change));
}

ImportStatus current_import_status(AppState& state) { return state.status.current(); }

std::uint64_t now_millis() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before the epoch gives a negative count, which the unsigned cast would turn into a
  // huge number.
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

bool stop_all_work(AppState& state, std::chrono::milliseconds timeout) {
  // Every stop signal goes out before the single wait at the end, so all the work winds down at
  // the same time within one `timeout`.
  state.imports.stop_all();
  state.scans.stop_all();
  state.usb_stop->store(true);
  // The update loop, the checks and the loads end their waits and requests; the quit flag, unlike
  // the USB stop flag, no load clears again.
  state.gate->stop();
  // Comes after the stop flags are raised, so a load woken here finds them set. There may be no
  // backend, hence the null test.
  if (state.drives) state.drives->disk_slots().wake_waiters();  // loads waiting for their disk
  return state.runtime->tracker.wait_quiet(timeout);
}

}  // namespace lv::bridge
