// desktop_usb_drives, desktop_usb_format, desktop_usb_clean and desktop_usb_eject.
#include "bridge/drive_commands.hpp"

#include <atomic>
#include <memory>

#include "base/problem.hpp"
#include "bridge/command.hpp"
#include "data.hpp"
#include "drive/backend.hpp"
#include "names.hpp"
#include "util/log.hpp"

namespace lv::bridge {
namespace {

// Runs a backend operation; a failure that is not a drive error (the work ended without a
// result) answers `invalid`.
template <class T, class Op>
std::expected<T, UiError> run_operation(std::string_view what, AppState& state, Op op) {
  // This copy of the pointer keeps the backend alive until the operation returns, even if the
  // state lets go of it meanwhile.
  std::shared_ptr<DriveBackend> backend = state.drives;
  if (!backend) return std::unexpected(drive_error_to_ui(DriveError::of(DriveError::Kind::NotAvailable)));
  // There are two layers: the optional stays empty if the operation throws before it returns, and
  // the inner expected carries a drive error. Only the second kind reaches the user with its own
  // code.
  std::optional<std::expected<T, DriveError>> result;
  if (!guarded(what, [&] { result = op(*backend); }) || !result) return std::unexpected(invalid_request());
  if (!*result) return std::unexpected(drive_error_to_ui(std::move(result->error())));
  // An expected of void has no value to move out, so it needs a branch of its own.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(**result);
}

// Answers straight from the command body, for requests turned down before a blocking task exists.
// The caller must return afterwards.
void reject_now(shell::CommandMessage& msg, UiError e) {
  send_reply(*msg.responder, std::unexpected(std::move(e)));
}

// Counts the drive work of a command whose arguments have passed; while an update installs,
// answers `busy` instead and gives nothing.
std::shared_ptr<UsbWork> begin_drive_work(shell::CommandMessage& msg, AppState& state) {
  // Shared, because the command body and the task's closure both hold the same count.
  auto work = std::make_shared<UsbWork>(state.gate);
  if (work->begun()) return work;
  reject_now(msg, drive_error_to_ui(DriveError::of(DriveError::Kind::Busy)));
  return nullptr;
}

}  // namespace

// An upper bound only: "disk:63" passes and "disk:64" does not. Spellings such as "disk:02" pass
// too, and the backend then finds no such drive.
std::optional<std::uint32_t> checked_drive_number(std::string_view drive_id) {
  auto n = disk_number_of_id(drive_id);
  if (!n || *n >= 64) return std::nullopt;
  return n;
}

namespace {

// The start of a command on one drive named by its id: the id checked, then the drive work
// counted; null once the command has been answered (invalid id, no state, busy).
std::shared_ptr<UsbWork> begin_work_on_drive(shell::CommandMessage& msg, std::string_view drive_id) {
  // The id is checked before anything is counted, so a malformed id answers `invalid` even while
  // an update installs.
  if (!checked_drive_number(drive_id)) {
    reject_now(msg, invalid_request());
    return nullptr;
  }
  auto state = app_state(msg);
  if (!state) {
    reject_now(msg, unexpected_ui_error());
    return nullptr;
  }
  return begin_drive_work(msg, *state);
}

}  // namespace

// Listing takes no UsbWork, so it is neither counted nor refused while an update installs.
void desktop_usb_drives(shell::CommandMessage& msg) {
  answer_from_blocking_task(msg, [](shell::AppHandle&, AppState& state) -> Reply {
    auto drives = run_operation<std::vector<Drive>>("desktop_usb_drives", state,
                                                    [](DriveBackend& b) { return b.list_drives(); });
    if (!drives) return std::unexpected(drives.error());
    shell::Json out = shell::Json::array();
    for (const auto& d : *drives) out.push_back(drive_json(d));
    return out;
  });
}

// All checks run in the command body and the slow work in the task. Id and profile come first,
// then the state, and the count last, so a refused request leaves nothing counted.
void desktop_usb_format(shell::CommandMessage& msg) {
  auto args = take_args<FormatArgs>(msg);
  if (!args) return;
  auto number = checked_drive_number(args->drive_id);
  const UsbProfiles& profiles = usb_profiles();
  const Profile* profile = profile_by_id(profiles.profiles, args->profile_id);
  if (!number || profile == nullptr) return reject_now(msg, invalid_request());
  auto state = app_state(msg);
  if (!state) return reject_now(msg, unexpected_ui_error());

  // A missing label and a null one both take the default; "my drive" becomes "MY_DRIVE".
  const std::string label = sanitize_volume_label(std::string_view(args->label.value_or("")),
                                                  profiles.label.max_length, profiles.label.default_label);
  auto work = begin_drive_work(msg, *state);
  if (!work) return;
  log::info("format requested", {log::field("disk", *number), log::field("size", args->size_bytes),
                                 log::field("profile", profile->id)});
  // The closure holds its own copies, since the task may run after this function and its arguments
  // are gone.
  answer_from_blocking_task(
      msg,
      [work, disk = *number, serial = args->serial, size = args->size_bytes, label,
       skeleton = profile->skeleton](shell::AppHandle&, AppState& s) -> Reply {
        auto part = run_operation<std::uint64_t>("desktop_usb_format", s, [&](DriveBackend& b) {
          return b.format_drive(disk, serial, size, label, skeleton);
        });
        // Ends the count before the answer goes out, on success and failure alike, so a page that
        // has its answer no longer finds the work counted. An early return placed above this line
        // would skip it.
        work->end();
        if (!part) return std::unexpected(part.error());
        log::info("format finished", {log::field("disk", disk), log::field("part", *part)});
        shell::Json out = shell::Json::object();
        out["partitionBytes"] = *part;
        out["label"] = label;
        return out;
      });
}

void desktop_usb_clean(shell::CommandMessage& msg) {
  auto args = take_args<CleanArgs>(msg);
  if (!args) return;
  // Null means the command has already been answered, so a second reply here would be wrong.
  auto work = begin_work_on_drive(msg, args->drive_id);
  if (!work) return;
  answer_from_blocking_task(
      msg,
      [work, id = args->drive_id, flag = args->remove_non_designs](shell::AppHandle&, AppState& s) -> Reply {
        // The backend gets the id text as the page sent it, not the parsed number; format passes
        // the number instead.
        auto counts = run_operation<SweepCounts>("desktop_usb_clean", s,
                                                 [&](DriveBackend& b) { return b.clean_drive(id, flag); });
        // As in format, the count ends before either outcome is returned.
        work->end();
        if (!counts) return std::unexpected(counts.error());
        log::info("drive cleaned", {log::field("removed", counts->removed)});
        shell::Json out = shell::Json::object();
        out["removed"] = counts->removed;
        return out;
      });
}

void desktop_usb_eject(shell::CommandMessage& msg) {
  auto args = take_args<DriveArgs>(msg);
  if (!args) return;
  auto work = begin_work_on_drive(msg, args->drive_id);
  if (!work) return;
  answer_from_blocking_task(msg, [work, id = args->drive_id](shell::AppHandle&, AppState& s) -> Reply {
    auto done =
        run_operation<void>("desktop_usb_eject", s, [&](DriveBackend& b) { return b.eject_drive(id); });
    // Ended before the result is looked at, so a failed eject is no longer counted either.
    work->end();
    if (!done) return std::unexpected(done.error());
    log::info("drive ejected");
    // Becomes JSON null: success with nothing to report.
    return nullptr;
  });
}

}  // namespace lv::bridge
