/*
 * Builds the HTML shown when a page cannot be loaded. error_page_html takes the host out of the
 * address for the explanation, passes each inserted value through html_escape and joins the pieces
 * into one document. The full address, not just the host, goes into the retry link.
 */
#include "shell/error_page.hpp"

namespace lv::shell {

namespace {

// Works in one pass over the input, so the ampersands it writes are not escaped again. Both quote
// marks are covered because the result also lands inside an attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string_view address_host(std::string_view address) {
  const auto scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto rest = address.substr(scheme_end + 3);
  // The path is cut off before the search for '@', so an '@' in a path or query is not taken for
  // the end of the user part.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // A bracketed IPv6 host has colons of its own, so it is cut after ']': "[::1]:8080" gives
  // "[::1]". Without a ']' the sum wraps to 0 and the host is empty.
  if (rest.starts_with('[')) return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

std::string error_page_html(const ErrorPage& page) {
  const std::string product = html_escape(page.product);
  const std::string_view host = address_host(page.address);
  // An address without a host still gives a readable sentence.
  const std::string where = host.empty() ? "the internet" : html_escape(host);
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(page.title) +
         "</title><style>"
         "body{font-family:sans-serif;margin:3em;max-width:36em;line-height:1.4}"
         "a.retry{display:inline-block;padding:.5em 1.2em;border-radius:.3em;background:#36C7BE;color:#fff;"
         "text-decoration:none;font-weight:bold}"
         ".detail{color:#777;font-size:.85em}"
         "</style></head><body><h2>" +
         product + " can't reach its web app</h2><p>" + product +
         " shows its web app, so this computer must be connected to the internet and able to reach " + where +
         ". Check the connection, then try again.</p><p><a class=\"retry\" href=\"" +
         html_escape(page.address) + "\">Try again</a></p><p class=\"detail\">" + html_escape(page.detail) +
         "</p></body></html>";
}

}  // namespace lv::shell
