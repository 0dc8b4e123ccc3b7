/*
 * Checks the error page's text by searching the finished HTML, and the host parser with a table of
 * addresses. The page test uses values containing quotes and angle brackets, to show that they
 * come out as text and cannot add markup.
 */
#include "shell/error_page.hpp"

#include <gtest/gtest.h>

namespace lv::shell {
namespace {

TEST(ErrorPage, SaysWhatToReachAndOffersToLoadTheWindowsAddressAgain) {
  const auto html = error_page_html({"Loomvault", "Loomvault", "https://app.loomvault.example",
                                     "Error resolving \"app.loomvault.example\": <no network>"});
  EXPECT_NE(html.find("<title>Loomvault</title>"), std::string::npos);
  EXPECT_NE(
      html.find("this computer must be connected to the internet and able to reach app.loomvault.example"),
      std::string::npos)
      << html;
  EXPECT_NE(html.find("<a class=\"retry\" href=\"https://app.loomvault.example\">Try again</a>"),
            std::string::npos)
      << html;
  // The error text is shown as text, and the page runs nothing.
  EXPECT_NE(html.find("Error resolving &quot;app.loomvault.example&quot;: &lt;no network&gt;"),
            std::string::npos);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<no network>"), std::string::npos);

  // A value cannot leave its attribute.
  const auto odd = error_page_html({"t", "P", "https://h/\"><script>x</script>", ""});
  // The address holds a quote and a bracket that would close the href and open a script element if
  // they were copied unescaped.
  EXPECT_EQ(odd.find("<script"), std::string::npos) << odd;
}

TEST(ErrorPage, HostOfAnAddress) {
  // Covers a port with path, query and fragment, a user part, a bracketed IPv6 host whose colons
  // must stay, and text without "://", which gives an empty host.
  const std::pair<const char*, const char*> cases[] = {
      {"https://app.loomvault.example", "app.loomvault.example"},
      {"https://app.loomvault.example:8443/x?y#z", "app.loomvault.example"},
      {"https://user@host/p", "host"},
      {"http://[::1]:8080/", "[::1]"},
      {"not an address", ""},
  };
  for (const auto& [address, host] : cases) EXPECT_EQ(address_host(address), host) << address;
}

}  // namespace
}  // namespace lv::shell
