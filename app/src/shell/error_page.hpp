#pragma once
// The page of our own that a window shows in place of a page that could not be loaded.
#include <string>
#include <string_view>

namespace lv::shell {

struct ErrorPage {
  std::string_view title;    // the window's title
  std::string_view product;  // the program's name
  std::string_view address;  // the window's own address: "Try again" loads it
  std::string_view detail;   // the loader's error text
};

// A complete HTML document: what the computer must reach, the "Try again" link and, small, the
// error text. Every value is escaped; the page runs no script.
std::string error_page_html(const ErrorPage& page);

// The host of an absolute address ("https://host:port/path" gives "host"); empty when none.
std::string_view address_host(std::string_view address);

}  // namespace lv::shell
