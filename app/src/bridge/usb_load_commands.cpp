#include "bridge/usb_load_commands.hpp"

#include <chrono>
#include <limits>
#include <thread>

#include "bridge/command.hpp"
#include "data.hpp"
#include "usb/listing.hpp"
#include "usb/load.hpp"
#include "util/log.hpp"
#include "util/sha256.hpp"

#include "drive/backend.hpp"
#include "drive/sweep.hpp"

namespace lv::bridge {
namespace {

// Which sign-in a listing belongs to: the API base and the token, digested.
std::string account_of(const ApiClient& api) {
  return sha256_hex(api.base() + '\n' + api.token().value_or(std::string()));
}

// Sends the load's events to the window `main`.
class MainWindowSink final : public EventSink {
 public:
  explicit MainWindowSink(shell::AppHandle& app) : app_(app) {}
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    emit_to_main(app_, event, payload);
  }

 private:
  shell::AppHandle& app_;
};

std::expected<std::filesystem::path, DriveError> mount_path_of(AppState& state, std::string_view drive_id) {
  if (state.drives) return state.drives->drive_mount_path(drive_id);
  return std::unexpected(DriveError::of(DriveError::Kind::NotAvailable));
}

// Waits for the disk's slot: loads of one disk run one after another, and a set-up, clean or
// eject of a disk that is loading is refused as busy. Nothing while the USB stop flag is raised.
std::optional<DiskSlot> wait_for_disk(AppState& state, std::uint32_t disk) {
  for (;;) {
    if (auto slot = state.drives->disk_slots().try_take(disk)) return slot;
    if (state.usb_stop->load()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool load_args_valid(const LoadArgs& args) {
  return usb_disk_number(args.drive_id) && is_valid_selection(args.selection) &&
         are_valid_formats(args.formats);
}

Reply plan_load(AppState& state, const LoadArgs& args) {
  if (!usb_disk_number(args.drive_id) || profile_by_id(usb_profiles().profiles, args.profile_id) == nullptr ||
      !is_valid_selection(args.selection) || !are_valid_formats(args.formats))
    return std::unexpected(invalid_request());
  auto mount = mount_path_of(state, args.drive_id);
  if (!mount) return std::unexpected(drive_error_to_ui(mount.error()));
  const ApiClient& api = *state.core->api;
  const std::string account = account_of(api);
  auto listing = fetch_usb_page(api, args.selection);
  if (!listing) return std::unexpected(usb_error_to_ui(UsbError::from_api(listing.error())));
  auto plan = plan_usb_load(listing->items, args.profile_id, args.split, *mount,
                            plan_options_from_args(args.formats, args.extras));
  if (!plan) return std::unexpected(usb_error_to_ui(plan.error()));
  const std::uint64_t bytes = plan_bytes(*plan, listing->items);

  shell::Json answer = shell::Json::object();
  answer["files"] = plan->entries.size();
  answer["bytes"] = bytes;
  answer["leftOut"] = plan->left_out;
  answer["extras"] = plan->extras;
  write_folder_counts(answer, plan->folders);
  answer["overLimit"] = plan->over_limit;
  answer["canSplit"] = plan->can_split;
  {
    std::lock_guard lock(state.usb->lock);
    state.usb->cached = CachedListing{
        args.drive_id,  args.profile_id, std::move(listing->items), std::move(listing->data_key),
        args.selection, account};
  }
  return answer;
}

Reply load(shell::AppHandle& app, AppState& state, const LoadArgs& args) {
  const auto disk = usb_disk_number(args.drive_id);
  if (!load_args_valid(args)) return std::unexpected(invalid_request());
  UsbWork counted(state.gate);
  if (!counted.begun()) return std::unexpected(drive_error_to_ui(DriveError::of(DriveError::Kind::Busy)));
  const std::optional<DiskSlot> slot = state.drives ? wait_for_disk(state, *disk) : std::nullopt;
  if (state.drives && !slot) return std::unexpected(usb_error_to_ui(UsbError::of(UsbError::Kind::Stopped)));
  auto mount = mount_path_of(state, args.drive_id);
  if (!mount) return std::unexpected(drive_error_to_ui(mount.error()));

  const ApiClient& api = *state.core->api;
  UsbListing listing;
  {
    std::lock_guard lock(state.usb->lock);
    auto& cached = state.usb->cached;
    if (cached && cached->drive_id == args.drive_id && cached->profile_id == args.profile_id &&
        same_json_value(cached->selection, args.selection) && cached->account == account_of(api)) {
      listing.items = std::move(cached->items);
      listing.data_key = std::move(cached->data_key);
      cached.reset();
    } else {
      auto fetched = fetch_usb_page(api, args.selection);
      if (!fetched) return std::unexpected(usb_error_to_ui(UsbError::from_api(fetched.error())));
      listing = std::move(*fetched);
    }
  }

  MainWindowSink sink(app);
  LoadHooks hooks;
  hooks.stop = state.usb_stop.get();
  hooks.events = &sink;
  hooks.sweep = [](const std::filesystem::path& mount_path) { (void)sweep_mount(mount_path); };
  LoadRequest request{args.profile_id, args.split, plan_options_from_args(args.formats, args.extras)};
  auto done = load_listing_onto_drive(api.http(), listing, request, LoadTarget{*mount, std::nullopt}, hooks);
  if (!done) return std::unexpected(usb_error_to_ui(done.error()));
  return nullptr;
}

}  // namespace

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

bool are_valid_formats(const std::optional<std::vector<std::string>>& formats) {
  if (!formats) return true;
  if (formats->size() > 64) return false;
  for (const std::string& f : *formats) {
    if (f.empty() || f.size() > 8) return false;
    for (char c : f)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::uint64_t plan_bytes(const UsbPlan& plan, const std::vector<UsbItem>& items) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t sum = 0;
  for (const PlanEntry& e : plan.entries) {
    const std::uint64_t size = items[e.input].size;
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
  answer["folders"] = std::move(list);
}

void desktop_usb_plan_load(shell::CommandMessage& msg) {
  auto args = take_args<LoadArgs>(msg);
  if (!args) return;
  answer_from_task(
      msg, [args = std::move(*args)](shell::AppHandle&, AppState& state) { return plan_load(state, args); });
}

void desktop_usb_load(shell::CommandMessage& msg) {
  auto args = take_args<LoadArgs>(msg);
  if (!args) return;
  answer_from_task(msg, [args = std::move(*args)](shell::AppHandle& app, AppState& state) {
    return load(app, state, args);
  });
}

}  // namespace lv::bridge
