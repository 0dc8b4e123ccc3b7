/*
 * Answers the two USB commands: the plan works out what a load would write, and the load writes
 * it. The plan fetches the designs listing and keeps it in the shared USB state along with its
 * drive, profile, selection and sign-in; a load asking for the same things takes that listing
 * instead of fetching again. A load joins its disk's queue while the command is being called, then
 * waits and works on its own thread. Failures go through the mappers for drive and USB errors,
 * which also log them.
 */
#include "bridge/usb_load_commands.hpp"

#include <limits>
#include <memory>
#include <utility>

#include "bridge/command.hpp"
#include "data.hpp"
#include "usb/listing.hpp"
#include "usb/load.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

#include "drive/backend.hpp"
#include "drive/sweep.hpp"

namespace lv::bridge {
namespace {

// Which sign-in a listing belongs to: the API base and the token, digested.
std::string account_of(const ApiClient& api) {
  // The newline keeps the two parts apart, so "ab" with "c" doesn't digest like "a" with "bc". A
  // missing token counts as an empty one. Because of the digest, the kept listing carries no
  // readable token.
  return sha256_hex(api.base() + '\n' + api.token().value_or(std::string()));
}

// Sends the load's events to the window `main`.
class MainWindowSink final : public EventSink {
 public:
  // Keeps a reference, so the sink must not outlive the app handle it is given.
  explicit MainWindowSink(shell::AppHandle& app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    emit_to_main(app_, event, payload);
  }

 private:
  shell::AppHandle& app_;
};

std::expected<DriveMount, DriveError> mount_of(AppState& state, std::string_view drive_id) {
  // Without a drive backend there is no mount to ask for, and both commands end with the
  // "not_available" error.
  if (state.drives) return state.drives->drive_mount_path(drive_id);
  return std::unexpected(DriveError::of(DriveError::Kind::NotAvailable));
}

// A load's place in the queue of its disk, taken when the command was called: loads of one disk
// run one after another in the order they were asked for, and a set-up, clean or eject of a
// disk that is loading is refused as busy.
struct QueuedLoad {
  std::shared_ptr<DriveBackend> drives;
  // Empty when the command had no backend or bad arguments, and emptied again once the load starts
  // to wait.
  std::optional<DiskTurn> turn;
};

constexpr std::string_view kFetchListing = "fetch the designs listing";

// Leaves out the profile id, which the plan checks for itself. A load with an unknown profile
// passes here and fails later, with the sentence about the machine type.
bool load_args_valid(const LoadArgs& args) {
  return usb_disk_number(args.drive_id) && is_valid_selection(args.selection) &&
         are_valid_formats(args.formats);
}

// Works through the arguments, the mount, the listing and the plan, in that order. All the error
// returns come before the listing is kept, so a failed plan leaves an earlier kept listing in
// place for the load it matches.
Reply plan_load(AppState& state, const LoadArgs& args) {
  if (!usb_disk_number(args.drive_id) || profile_by_id(usb_profiles().profiles, args.profile_id) == nullptr ||
      !is_valid_selection(args.selection) || !are_valid_formats(args.formats))
    return std::unexpected(invalid_request());
  auto mount = mount_of(state, args.drive_id);
  if (!mount) return std::unexpected(drive_error_to_ui(mount.error()));
  const ApiClient& api = *state.core->api;
  // Taken before the fetch: if the sign-in changes while the listing is on its way, the listing is
  // filed under the old one and a load under the new one won't match it.
  const std::string account = account_of(api);
  auto listing = fetch_usb_page(api, args.selection);
  if (!listing) return std::unexpected(usb_error_to_ui(UsbError::from_api(listing.error(), kFetchListing)));
  auto plan = plan_usb_load(listing->items, args.profile_id, args.split, mount->path,
                            plan_options_from_args(args.formats, args.extras));
  if (!plan) return std::unexpected(usb_error_to_ui(plan.error()));
  // Must come before the listing's items are moved into the kept listing below, since the entries
  // refer to them by index.
  const std::uint64_t bytes = plan_bytes(*plan, listing->items);

  shell::Json answer = shell::Json::object();
  answer["files"] = plan->entries.size();
  answer["bytes"] = bytes;
  answer["leftOut"] = plan->left_out;
  answer["extras"] = plan->extras;
  write_folder_counts(answer, plan->folders);
  answer["overLimit"] = plan->over_limit;
  answer["canSplit"] = plan->can_split;
  // Kept only once the whole answer has been built. From here on the local listing's items and key
  // are moved from.
  state.usb->keep(CachedListing{args.drive_id, args.profile_id, std::move(listing->items),
                                std::move(listing->data_key), args.selection, account});
  return answer;
}

// Checks the arguments, registers as USB work, waits for the disk, looks up the mount and only
// then writes. The registration and the disk slot are locals, so they are released on whichever
// return is taken, the slot first.
Reply load(shell::AppHandle& app, AppState& state, const LoadArgs& args, QueuedLoad& queued) {
  if (!load_args_valid(args)) return std::unexpected(invalid_request());
  UsbWork counted(state.gate);
  if (!counted.begun()) return std::unexpected(drive_error_to_ui(DriveError::of(DriveError::Kind::Busy)));
  // The exchange empties the queued turn, so it is used up by this one wait. The slot is held
  // until the function returns, which keeps the next load of the disk waiting through this one's
  // downloads and writes.
  const std::optional<DiskSlot> slot =
      queued.turn ? queued.drives->disk_slots().wait_turn(*std::exchange(queued.turn, std::nullopt),
                                                          state.gate->stopping())
                  : std::nullopt;
  // With a backend, a missing slot means the wait was ended by the gate's stopping signal, and the
  // load reports "stopped". Without a backend there was no turn to wait for, and the mount lookup
  // below answers instead.
  if (queued.drives && !slot)
    return std::unexpected(
        usb_error_to_ui(UsbError::of(UsbError::Kind::Stopped, "load: stopped while waiting for the drive")));
  // Looked up after the wait, not when the command was called, because the drive may have been
  // unplugged or mounted elsewhere while earlier loads ran.
  auto mount = mount_of(state, args.drive_id);
  if (!mount) return std::unexpected(drive_error_to_ui(mount.error()));

  // Asked for once the drive's top folder is open: the listing kept by the plan for these
  // arguments, or a fresh one, fetched without holding the USB state's lock.
  const ApiClient& api = *state.core->api;
  // Captures locals by reference, so it may be called only while this function is running. A kept
  // listing is taken out of the state, so it serves one load; a second load with the same
  // arguments fetches its own.
  const ListingSource listing = [&]() -> std::expected<UsbListing, UsbError> {
    if (auto kept = state.usb->take_matching(args.drive_id, args.profile_id, args.selection, account_of(api)))
      return std::move(*kept);
    auto fetched = fetch_usb_page(api, args.selection);
    if (!fetched) return std::unexpected(UsbError::from_api(fetched.error(), kFetchListing));
    return std::move(*fetched);
  };

  MainWindowSink sink(app);
  LoadHooks hooks;
  // The stop and quit flags and the sink are borrowed pointers. The state and this stack frame
  // must outlast the load that uses them.
  hooks.stop = state.usb_stop.get();
  hooks.quit = &state.gate->stopping();
  hooks.events = &sink;
  // The sweep gets the open top folder rather than its path, and its result is dropped, so a
  // failed sweep doesn't fail the load.
  hooks.sweep = [](const std::filesystem::path&, int top_fd) { (void)sweep_mount(top_fd); };
  LoadRequest request{args.profile_id, args.split, plan_options_from_args(args.formats, args.extras)};
  // The device goes along with the path so that another volume mounted at the same folder is
  // noticed and reported as "gone" instead of being written to.
  auto done =
      load_listing_onto_drive(api.http(), listing, request, LoadTarget{mount->path, mount->device}, hooks);
  if (!done) return std::unexpected(usb_error_to_ui(done.error()));
  // A finished load answers with JSON null; the counts reach the page in the "usb:done" event.
  return nullptr;
}

}  // namespace

// Gives nothing for text that breaks the format. Leading zeros are allowed, so "disk:007" is 7.
// The limit is tested after each digit: "disk:64" goes 6, then 64, and is refused. As n is at most
// 63 before a step, the next value is at most 639, so even a very long number can't overflow.
std::optional<std::uint32_t> usb_disk_number(std::string_view drive_id) {
  constexpr std::string_view kPrefix = "disk:";
  if (!drive_id.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = drive_id.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 63) return std::nullopt;
  }
  return n;
}

// No list at all and an empty list are both accepted. Lengths are counted in bytes, and case
// doesn't matter to the check.
bool are_valid_formats(const std::optional<std::vector<std::string>>& formats) {
  if (!formats) return true;
  if (formats->size() > 64) return false;
  for (const std::string& f : *formats) {
    if (f.empty() || f.size() > 8) return false;
    for (char c : f)
      if (!ascii::is_alnum(c)) return false;
  }
  return true;
}

std::uint64_t plan_bytes(const UsbPlan& plan, const std::vector<UsbItem>& items) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const PlanEntry& e : plan.entries) {
    const std::uint64_t size = items[e.input].size;
    // Compares with the room left instead of adding first, because the sum itself could wrap. With
    // the sum at max - 1 and a size of 5, the room is 1, so the result is held at max; after that
    // the room is 0 and it stays there. Each entry's input must be a valid index into the items,
    // as it isn't checked here.
    sum = size > kMax - sum ? kMax : sum + size;
  }
  return sum;
}

void write_folder_counts(shell::Json& answer, const std::vector<FolderCount>& folders) {
  shell::Json list = shell::Json::array();
  for (const FolderCount& f : folders) {
    shell::Json item = shell::Json::object();
    item["path"] = f.path;
    item["count"] = f.count;
    list.push_back(std::move(item));
  }
  // An empty list is still written, as [], so the page can count on the key being there.
  answer["folders"] = std::move(list);
}

void desktop_usb_plan_load(shell::CommandMessage& msg) {
  auto args = take_args<LoadArgs>(msg);
  if (!args) return;
  answer_from_task(
      msg, [args = std::move(*args)](shell::AppHandle&, AppState& state) { return plan_load(state, args); });
}

// Splits the work in two: taking a place in the queue happens during this call, waiting and
// writing happen on the new thread. Taking the place on that thread instead would let two loads
// swap order, depending on which thread ran first.
void desktop_usb_load(shell::CommandMessage& msg) {
  auto args = take_args<LoadArgs>(msg);
  if (!args) return;
  // The load waits for its disk and then works for long: it runs on a thread of its own, and
  // joins its disk's queue now, in the order of the calls.
  auto queued = std::make_shared<QueuedLoad>();
  // The validity check comes first because the disk number is dereferenced without a test two
  // lines down. Bad arguments take no place in the queue; the load refuses them when it runs.
  if (auto state = app_state(msg); state && state->drives && load_args_valid(*args)) {
    queued->drives = state->drives;
    queued->turn.emplace(queued->drives->disk_slots().queue_for(*usb_disk_number(args->drive_id)));
  }
  // The lambda shares ownership of the queued place, which keeps the backend and the turn alive
  // after this function has returned.
  answer_from_thread(msg, "usb load",
                     [args = std::move(*args), queued](shell::AppHandle& app, AppState& state) {
                       return load(app, state, args, *queued);
                     });
}

}  // namespace lv::bridge
