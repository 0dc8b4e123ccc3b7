#pragma once
// The listing of the designs chosen on the page: the check of the page's selection object and
// the paged fetch of the design files with their data key.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.hpp"
#include "records.hpp"

namespace lv {

// What the page sends to describe its choice; kept in the order the page wrote it.
using Selection = nlohmann::ordered_json;

// An object with at least one key, every key one of "all", "fileIds", "projectIds",
// "collectionIds" (exact case); the values are not looked at.
bool is_valid_selection(const Selection& selection);

// Equality as JSON values: objects by their keys in any order, arrays element by element, and
// an integer never equals a floating-point number.
bool same_json_value(const Selection& a, const Selection& b);

struct UsbListing {
  std::vector<UsbItem> items;          // every page's items, in the order received
  std::vector<std::uint8_t> data_key;  // decoded from the last page's `dataKey`
};

// Bounds of one fetch, so a service that keeps sending pages cannot grow memory forever.
struct ListingLimits {
  std::size_t max_pages = 10'000;
  std::size_t max_items = 1'000'000;
  std::uint64_t max_body_bytes = 512ull * 1024 * 1024;  // all pages together
};

// Fetches every page of POST /api/desktop/usb/files for the selection, following `next` in
// "after". A `dataKey` that is not padded standard base64, a cursor seen before, or a listing
// beyond the limits ends as Unreadable; any ApiError of a page ends the fetch.
std::expected<UsbListing, ApiError> fetch_usb_page(const ApiClient& client, const Selection& selection,
                                                   const ListingLimits& limits = {});

}  // namespace lv
