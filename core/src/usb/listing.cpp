/*
 * Gathers a paged listing into one result and compares or checks the JSON selection behind it. The
 * fetch posts a copy of the selection, appends the page's items, then puts the page's cursor into
 * the same body for the next request, until a page brings no cursor. Any failure drops what was
 * gathered, so a caller gets a complete listing or an error. The fetch does not check the
 * selection's shape itself; the caller must pass a JSON object, since the cursor is stored under a
 * key.
 */
#include "usb/listing.hpp"

#include <set>
#include <string>

#include "util/base64.hpp"

namespace lv {

bool is_valid_selection(const Selection& selection) {
  if (!selection.is_object() || selection.empty()) return false;
  for (const auto& [key, value] : selection.items()) {
    if (key != "all" && key != "fileIds" && key != "projectIds" && key != "collectionIds") return false;
  }
  return true;
}

bool same_json_value(const Selection& a, const Selection& b) {
  using T = Selection::value_t;
  // The library may store the same whole number as signed or unsigned, so both map to one kind
  // before the types are compared.
  const auto kind = [](const Selection& v) {
    // Unsigned and signed integers are one kind; floating-point numbers another.
    switch (v.type()) {
      case T::number_unsigned:
      case T::number_integer:
        return T::number_integer;
      default:
        return v.type();
    }
  };
  if (kind(a) != kind(b)) return false;
  switch (a.type()) {
    case T::object: {
      if (a.size() != b.size()) return false;
      // Keys are unique and the sizes match, so looking up one side's keys in the other is enough.
      // The library's own comparison of ordered objects would depend on key order.
      for (const auto& [key, value] : a.items()) {
        auto it = b.find(key);
        if (it == b.end() || !same_json_value(value, *it)) return false;
      }
      return true;
    }
    case T::array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_json_value(a[i], b[i])) return false;
      return true;
    }
    case T::number_unsigned:
    case T::number_integer: {
      // Signs are settled before any conversion: 18446744073709551615 read as a signed 64-bit
      // number would become -1 and wrongly equal a real -1.
      const bool a_neg = a.is_number_integer() && !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
      const bool b_neg = b.is_number_integer() && !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
      if (a_neg != b_neg) return false;
      return a_neg ? a.get<std::int64_t>() == b.get<std::int64_t>()
                   : a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    default:
      return a == b;
  }
}

std::expected<UsbListing, ApiError> fetch_usb_page(const ApiClient& client, const Selection& selection,
                                                   const ListingLimits& limits) {
  Selection body = selection;
  UsbListing listing;
  std::set<std::string> cursors;
  std::uint64_t body_bytes = 0;
  for (std::size_t page_no = 0;; ++page_no) {
    // Tested before the request: with max_pages 3, pages 0 to 2 are fetched and a fourth is never
    // asked for.
    if (page_no >= limits.max_pages) return std::unexpected(ApiError::unreadable());
    HttpRequest request;
    request.method = "POST";
    request.url = api_url(client, "/api/desktop/usb/files");
    request.body = body.dump();
    request.header("Content-Type", "application/json");
    auto authed = authed_json_headers(client, std::move(request));
    if (!authed) return std::unexpected(authed.error());
    auto text = send_checked_body(client, *authed);
    if (!text) return std::unexpected(text.error());
    body_bytes += text->size();
    if (body_bytes > limits.max_body_bytes) return std::unexpected(ApiError::unreadable());
    auto page = parse_checked<UsbPage>(*text);
    if (!page) return std::unexpected(page.error());
    // Decoded for each page although only the last key is kept, so a bad key on an early page also
    // ends the fetch.
    auto key = base64::decode(page->data_key, base64::Padding::required);
    if (!key) return std::unexpected(ApiError::unreadable());
    // Items held never exceed max_items, so the subtraction cannot wrap. With a limit of 10 and 7
    // held, a page of 3 passes and one of 4 is refused.
    if (page->items.size() > limits.max_items - listing.items.size())
      return std::unexpected(ApiError::unreadable());
    listing.items.insert(listing.items.end(), std::make_move_iterator(page->items.begin()),
                         std::make_move_iterator(page->items.end()));
    listing.data_key = std::move(*key);
    if (!page->next) return listing;
    // A repeated cursor would send the loop round the same pages again.
    if (!cursors.insert(*page->next).second) return std::unexpected(ApiError::unreadable());
    body["after"] = *page->next;
  }
}

}  // namespace lv
