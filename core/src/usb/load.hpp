#pragma once
// The load onto a drive, once the arguments are checked, the drive's mount path is known and the
// listing is at hand: plan against what the drive holds now, then file after file download,
// decrypt as it arrives, write under "<name>.part", flush, check, rename; report progress after
// each file; sweep; report the totals.
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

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
// each file), where the events go, and the sweep of hidden files run at the end (its outcome is
// not looked at).
struct LoadHooks {
  std::atomic<bool>* stop = nullptr;
  EventSink* events = nullptr;
  std::function<void(const std::filesystem::path& mount_path)> sweep;
};

struct LoadTotals {
  std::size_t written = 0;
  std::size_t renamed = 0;
  std::size_t verified = 0;
};

inline constexpr std::string_view kDownloadFailedCode = "storage";
inline constexpr std::string_view kDownloadFailedMessage = "A design couldn't be downloaded.";

nlohmann::ordered_json usb_progress_payload(std::size_t done, std::size_t total);
nlohmann::ordered_json usb_done_payload(const LoadTotals& totals);

// Plans and writes the listing onto the drive. Downloads go through `http` without the token.
// The first failure ends the load; files finished before it keep their names.
std::expected<LoadTotals, UsbError> load_listing_onto_drive(const HttpClient& http, const UsbListing& listing,
                                                            const LoadRequest& request,
                                                            const LoadTarget& target, const LoadHooks& hooks);

}  // namespace lv
