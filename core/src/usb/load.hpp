#pragma once
// The load onto a drive, once the arguments are checked and the drive's mount path is known:
// open the drive's top folder (on the listed partition) before anything else, take the listing,
// plan against what the drive holds now, then file after file download, decrypt as it arrives,
// write under "<name>.part", flush, check, give the final name without replacing anything;
// report progress after each file; sweep; report the totals. A design that fails takes its
// "<name>.part" file away with it. Every step on the drive goes through the top folder opened at
// first, and a drive unmounted meanwhile ends the load as gone.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "event_sink.hpp"
#include "http.hpp"
#include "usb/listing.hpp"
#include "usb/plan.hpp"
#include "usb/usb_error.hpp"

namespace lv {

// The drive the load writes to, as the drive backend resolved it.
struct LoadTarget {
  std::filesystem::path mount_path;
  // The device number of the listed partition, when known: the mount path must lie on it.
  std::optional<dev_t> device;
};

// What the load is asked to do.
struct LoadRequest {
  std::string profile_id;
  bool split = false;
  PlanOptions options;
};

// What the caller hands in: the USB stop flag (cleared once the plan is ready, tested before
// each file and watched by each download, which it abandons), where the events go, and the sweep of hidden
// files run at the end (its outcome is not looked at).
struct LoadHooks {
  std::atomic<bool>* stop = nullptr;
  EventSink* events = nullptr;
  // Handed the mount path and the drive's top folder, open.
  std::function<void(const std::filesystem::path& mount_path, int top_fd)> sweep;
  // Called when a file is written and checked, just before it gets its final name (folder
  // relative to the top of the drive, and that name).
  std::function<void(const std::string& folder, const std::string& name)> before_rename;
  // The program quits: tested and watched with the stop flag, and never cleared by a load
  // (another load may clear the stop flag after the quit raised it).
  const std::atomic<bool>* quit = nullptr;
};

// Gives the load its listing once the drive's top folder is open: the cached one, or a fetch.
using ListingSource = std::function<std::expected<UsbListing, UsbError>()>;

struct LoadTotals {
  std::size_t written = 0;
  std::size_t renamed = 0;
  std::size_t verified = 0;
};

inline constexpr std::string_view kDownloadFailedCode = "storage";
inline constexpr std::string_view kDownloadFailedMessage = "A design couldn't be downloaded.";

nlohmann::ordered_json usb_progress_payload(std::size_t done, std::size_t total);
nlohmann::ordered_json usb_done_payload(const LoadTotals& totals);

// Opens the drive, takes the listing from `source`, plans and writes it onto the drive.
// Downloads go through `http` without the token. The first failure ends the load; files
// finished before it keep their names, and the temporary file that this load made for the design
// it ended is removed (not an entry put in that file's place). A final name taken after the plan
// read the drive is never replaced, nor is an entry that bears a file's temporary name
// ("<name>.part"): the file's group moves on to its next free names. An entry put in the place of
// the temporary file while the design loads is never given the design's name: it stays as it is,
// and the load fails as not verified; a drive or folder gone or failing when the written file is
// looked up (its entry, its length, its folder, the folder's names) ends the load as gone.
std::expected<LoadTotals, UsbError> load_listing_onto_drive(const HttpClient& http,
                                                            const ListingSource& source,
                                                            const LoadRequest& request,
                                                            const LoadTarget& target, const LoadHooks& hooks);
// The same with a listing at hand.
std::expected<LoadTotals, UsbError> load_listing_onto_drive(const HttpClient& http, const UsbListing& listing,
                                                            const LoadRequest& request,
                                                            const LoadTarget& target, const LoadHooks& hooks);

#ifdef LV_TEST_HOOKS
// Tests only.
namespace usb_load_hooks {
// Called each time the load looks something up on the drive once a design is written, with what
// it looks up and the name of the design's temporary file: "entry" (that name in its folder),
// "file" (the file itself, through the descriptor held open: its length, device and inode),
// "folder" (the folder it is in) or "listing" (the names the folder holds). A non-zero errno it
// returns is taken as the look-up's failure (a drive that answers EIO, say).
extern std::function<int(std::string_view what, const std::string& part)> lookup_error;
// Called at each step of a design's write onto the drive, with the step and the name of the
// design's temporary file: "wrote" (after each piece of the design written), "flush" (just before
// the file is flushed), "closed" (just after it is closed), "rename" (just before it gets its
// final name) and "flush folder" (just before its folder is flushed).
extern std::function<void(std::string_view step, const std::string& part)> at_step;
}  // namespace usb_load_hooks
#endif

}  // namespace lv
