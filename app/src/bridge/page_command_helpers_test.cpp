/*
 * Checks the page command helpers directly, with no command message in between. Tables of input
 * and expected result cover the token, the API base and the browser address, where false or
 * nullopt means refusal. Other tests run against a real client or a fake opener that records what
 * it was asked to open. A refused input has to leave no trace, so those tests look at the client
 * or the opener again after a failure.
 */
#include "bridge/page_command_helpers.hpp"

#include <gtest/gtest.h>

#include "base/config.hpp"
#include "fake_app.hpp"
#include "http.hpp"
#include "lv_build_config.hpp"
#include "temp_dir.hpp"
#include "util/text.hpp"

namespace lv::bridge {
namespace {

namespace fs = std::filesystem;

// The dump is compared as text, so the order of the keys counts as well as their values, and the
// expected version has to follow the program's own.
TEST(AppInfo, FourKeysInOrder) {
  EXPECT_EQ(
      app_info_json("/home/u/Library/Logs/Loomvault").dump(),
      R"({"version":"1.1.1","platform":"macos","channel":"direct","logDir":"/home/u/Library/Logs/Loomvault"})");
  // The byte 0xFF never occurs in UTF-8, so it comes back as EF BF BD, the replacement character,
  // while the rest of the path stays as it was.
  EXPECT_EQ(app_info_json("/h\xFF/x")["logDir"], "/h\xEF\xBF\xBD/x");
}

TEST(Token, Rule) {
  const std::string prefix(build::kTokenPrefix);
  // The rule asks for 47 bytes in all, so 43 after the prefix fits only a prefix of four bytes;
  // one of another length needs new counts throughout this test.
  const std::string good = prefix + std::string(43, 'a');
  // Each refused row breaks one rule where it can: 46 and 48 bytes miss only the length, 42
  // letters plus a space or a dot have the right length but a wrong character, and "xxx_" has only
  // the wrong beginning. The last row is shorter than the prefix itself.
  const std::vector<std::pair<std::string, bool>> cases = {
      {good, true},
      {prefix + "Az09-_" + std::string(37, 'x'), true},
      {good.substr(0, 46), false},
      {good + "a", false},
      {prefix + std::string(42, 'a') + " ", false},
      {prefix + std::string(42, 'a') + ".", false},
      {"xxx_" + std::string(43, 'a'), false},
      {prefix.substr(0, 3), false},
  };
  for (const auto& [token, ok] : cases) EXPECT_EQ(token_acceptable(token, build::kTokenPrefix), ok) << token;
}

TEST(ApiBase, OnlyTheServiceHostsWithAPlainPath) {
  const std::string api = "https://" + std::string(config::api_host());
  const std::string web = "https://" + std::string(config::web_app_host());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {api, api},
      {api + "/", api},
      {api + "/v1///", api + "/v1"},
      {api + ":8443", api + ":8443"},
      {web + "/api", web + "/api"},
      {"https://" + ascii::to_upper(config::api_host()), "https://" + ascii::to_upper(config::api_host())},
      {"http://" + std::string(config::api_host()), std::nullopt},
      {"https://evil.example", std::nullopt},
      {api + ".evil.example", std::nullopt},
      {api + "\\@evil.example", std::nullopt},
      {api + "@evil.example", std::nullopt},
      {"https://user@" + std::string(config::api_host()), std::nullopt},
      {"https://user:pw@" + std::string(config::api_host()), std::nullopt},
      {api + ":443@evil.example", std::nullopt},
      {api + ":99999", std::nullopt},
      {api + ":", std::nullopt},
      {api + "/%2e%2e", std::nullopt},
      {api + "/?x", std::nullopt},
      {api + "#x", std::nullopt},
      {"https://evil.example#@" + std::string(config::api_host()), std::nullopt},
      {api + "/a b", std::nullopt},
      {" " + api, std::nullopt},
      {api + "\n", std::nullopt},
      {api + "/\xC3\xA9", std::nullopt},
      {"https:" + std::string(config::api_host()), std::nullopt},
      {"https:///" + std::string(config::api_host()), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(api_base_to_store(text, config::web_app_host(), config::api_host()), want) << text;
}

TEST(SetToken, StoresBothOrNothing) {
  // The client starts with a base that is not the service's, so any change made by a refused call
  // would show.
  ApiClient client(*HttpClient::create(HttpSettings{}), "https://start.example");
  const std::string token = std::string(build::kTokenPrefix) + std::string(43, 'k');
  const std::string api = "https://" + std::string(config::api_host());

  // First the base alone is wrong, then the token alone, which is one byte short and lacks the
  // start of the prefix. Neither half may be stored without the other.
  EXPECT_EQ(set_token(client, token, "https://evil.example").error(), PageError::invalid);
  EXPECT_EQ(set_token(client, token.substr(1), api).error(), PageError::invalid);
  EXPECT_EQ(client.token(), std::nullopt);
  EXPECT_EQ(client.base(), "https://start.example");

  ASSERT_TRUE(set_token(client, token, api + "//").has_value());
  EXPECT_EQ(client.token(), token);
  EXPECT_EQ(client.base(), api);
}

TEST(BrowserAddress, ResolvesAsABrowserDoes) {
  const std::string o = "https://app.example";
  // Dot segments are resolved before the prefix is checked, also when written as "%2e":
  // "/gatheries/a/../b/./c" gives "/gatheries/b/c", but "/gatheries/.%2e/admin" ends up outside.
  // Tabs and line breaks vanish first, which turns "/\t/evil.example" into "//evil.example", the
  // address of another host. A "'" is escaped only in the query, and the broken escape "%zz" stays
  // as it is.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"/gatheries/spring?sort=new#top", o + "/gatheries/spring?sort=new#top"},
      {"/gatheries/a/../b/./c", o + "/gatheries/b/c"},
      {"/gatheries/a/%2E%2e/b", o + "/gatheries/b"},
      {"/gatheries/a/..", o + "/gatheries/"},
      {"/gathe\nries/x\t", o + "/gatheries/x"},
      {"/gatheries/x \x01", o + "/gatheries/x"},
      {"/gatheries/a b\"<>`{}\xC3\xA9?q='x y'\"#f g`",
       o + "/gatheries/a%20b%22%3C%3E%60%7B%7D%C3%A9?q=%27x%20y%27%22#f%20g%60"},
      {"/gatheries/%zz", o + "/gatheries/%zz"},
      {"/gatheries", std::nullopt},
      {"/gatheries/../admin", std::nullopt},
      {"/gatheries/.%2e/admin", std::nullopt},
      {"/gatheries/%2e%2e", std::nullopt},
      {"//evil.example/gatheries/", std::nullopt},
      {"/\t/evil.example/gatheries/", std::nullopt},
      {"/gatheries\\x/", std::nullopt},
      {"", std::nullopt},
      {"gatheries/x", std::nullopt},
      {"https://evil.example/gatheries/", std::nullopt},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(browser_address(path, o), want) << path;
}

TEST(OpenInBrowser, OpensTheResolvedAddressOrFails) {
  shell::FakeOpener opener;
  ASSERT_TRUE(open_in_browser(opener, "/gatheries/x?y#z").has_value());
  EXPECT_EQ(opener.opened, std::vector<std::string>{config::web_app_origin() + "/gatheries/x?y#z"});
  EXPECT_EQ(open_in_browser(opener, "/account").error(), PageError::invalid);
  // The count is still one, so the refused path never reached the opener.
  EXPECT_EQ(opener.opened.size(), 1u);
  opener.succeed = false;
  EXPECT_EQ(page_error_json(open_in_browser(opener, "/gatheries/x").error()).dump(),
            R"({"code":"error","message":"Your browser couldn't be opened."})");
}

TEST(OpenLogFolder, CreatesAndOpensTheRawPath) {
  test::TempDir dir;
  // The opener must get the byte 0xFF unchanged; with the replacement that app_info_json makes,
  // the path would name a different folder.
  const fs::path logs = dir / "h\xFF" / "Library/Logs/Loomvault";
  shell::FakeOpener opener;
  ASSERT_TRUE(open_log_folder(opener, logs).has_value());
  EXPECT_TRUE(fs::is_directory(logs));
  EXPECT_EQ(opener.opened, std::vector<std::string>{logs.string()});
  opener.succeed = false;
  EXPECT_EQ(page_error_json(open_log_folder(opener, logs).error()).dump(),
            R"({"code":"error","message":"The log folder couldn't be opened."})");
}

}  // namespace
}  // namespace lv::bridge
