/*
 * Tests the access list that the program really uses, built for one web-app host, and the address
 * parser beneath it. The first tests check the resolved entries and the manifest, the next ones
 * ask is_allowed about callers that must pass or fail. The last ones resolve changed capabilities
 * and parse single addresses.
 */
#include "shell/acl.hpp"

#include <gtest/gtest.h>

#include <set>

namespace lv::acl {
namespace {

constexpr std::string_view kHost = "app.loomvault.example";
constexpr std::string_view kLocal = "loomvault://localhost/index.html";

// Built at the first call and then shared, since the tests only read it.
const AccessList& list() {
  static const AccessList acl = *build_access_list(kHost);
  return acl;
}

// The 26 program commands plus listen and unlisten make the 28 names expected below.
std::vector<std::string> all_allowed_names() {
  std::vector<std::string> names(kProgramCommands.begin(), kProgramCommands.end());
  names.emplace_back(kListen);
  names.emplace_back(kUnlisten);
  return names;
}

TEST(AccessList, ResolvesExactlyTheTwentyEightCommandsWithTwoEntries) {
  std::set<std::string> expected;
  for (const auto& n : all_allowed_names()) expected.insert(n);
  std::set<std::string> got;
  for (const auto& [name, entries] : list().allowed) {
    got.insert(name);
    // An ASSERT, because the lines below index the first two entries.
    ASSERT_EQ(entries.size(), 2u) << name;
    EXPECT_TRUE(entries[0].local);
    // Must stop here on failure: only a remote entry holds a pattern, and the next line
    // dereferences it.
    ASSERT_FALSE(entries[1].local);
    EXPECT_EQ(entries[1].remote->host, kHost);
    EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(entries[0].webviews.empty());
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.size(), 28u);
  EXPECT_TRUE(list().denied.empty());
  EXPECT_TRUE(list().app_has_manifest);
}

TEST(AccessList, AppManifestHoldsAllowAndDenyPerCommand) {
  const auto m = app_manifest();
  // 26 commands with one allow and one deny permission each.
  ASSERT_EQ(m.permissions.size(), 52u);
  EXPECT_TRUE(std::is_sorted(m.permissions.begin(), m.permissions.end(),
                             [](const auto& a, const auto& b) { return a.identifier < b.identifier; }));
  const auto find = [&](std::string_view id) {
    return std::find_if(m.permissions.begin(), m.permissions.end(),
                        [&](const auto& p) { return p.identifier == id; });
  };
  const auto allow = find("allow-desktop-import-scan");
  ASSERT_NE(allow, m.permissions.end());
  EXPECT_EQ(allow->allow, std::vector<std::string>{"desktop_import_scan"});
  EXPECT_TRUE(allow->deny.empty());
  const auto deny = find("deny-desktop-import-scan");
  ASSERT_NE(deny, m.permissions.end());
  EXPECT_EQ(deny->deny, std::vector<std::string>{"desktop_import_scan"});
  EXPECT_TRUE(deny->allow.empty());
}

TEST(AccessList, WindowMainOnLocalPagesAndTheWebAppMayCallEveryCommand) {
  // These differ from the plain origin in parts that must not matter: path, query and fragment,
  // the explicit default port 443, a user part, and capitals in the host.
  const std::string_view urls[] = {
      "https://app.loomvault.example/",      "https://app.loomvault.example/library/designs?page=2#top",
      "https://app.loomvault.example:443/x", "https://user:pw@app.loomvault.example/x",
      "https://APP.loomvault.example/x",
  };
  for (const auto& name : all_allowed_names()) {
    // For a local page the flag decides, not the address.
    EXPECT_TRUE(is_allowed(list(), name, {"main", "main", kLocal, true})) << name;
    for (const auto url : urls)
      EXPECT_TRUE(is_allowed(list(), name, {"main", "main", url, false})) << name << url;
  }
}

TEST(AccessList, RefusesOtherWindowsPagesAndNames) {
  struct Case {
    std::string_view command, window, url;
    bool local;
  };
  // Each case changes one thing from a call that would pass. First come the wrong window, host,
  // scheme and port, then the right host only as the start of a longer one or inside a path, then
  // addresses that do not parse. The later ones change the command: letter case, a trailing space,
  // one letter, event commands that are defined but not granted, and names that no manifest holds.
  const Case refused[] = {
      {"desktop_app_info", "splash", kLocal, true},
      {"plugin:event|listen", "splash", kLocal, true},
      {"desktop_app_info", "splash", "https://app.loomvault.example/", false},
      {"desktop_app_info", "main", "https://api.loomvault.example/", false},
      {"desktop_app_info", "main", "http://app.loomvault.example/", false},
      {"desktop_app_info", "main", "https://app.loomvault.example:8443/", false},
      {"desktop_app_info", "main", "https://app.loomvault.example.evil.example/", false},
      {"desktop_app_info", "main", "https://evil.example/app.loomvault.example/", false},
      {"desktop_app_info", "main", "", false},
      {"desktop_app_info", "main", "not a url", false},
      // An address of the local scheme that the shell did not say is its own page.
      {"desktop_app_info", "main", kLocal, false},
      {"Desktop_app_info", "main", "https://app.loomvault.example/", false},
      {"desktop_app_info ", "main", "https://app.loomvault.example/", false},
      {"desktop_app_infx", "main", "https://app.loomvault.example/", false},
      {"plugin:event|emit", "main", "https://app.loomvault.example/", false},
      {"plugin:event|emit_to", "main", "https://app.loomvault.example/", false},
      {"plugin:clipboard-manager|write_text", "main", "https://app.loomvault.example/", false},
      {"plugin:dialog|message", "main", kLocal, true},
      {"plugin:opener|open_url", "main", "https://app.loomvault.example/", false},
      {"plugin:updater|check", "main", "https://app.loomvault.example/", false},
      {"plugin:window-state|save_window_state", "main", "https://app.loomvault.example/", false},
  };
  for (const auto& c : refused)
    EXPECT_FALSE(is_allowed(list(), c.command, {c.window, c.window, c.url, c.local}))
        << c.command << " " << c.url;
}

TEST(AccessList, RefusalText) {
  EXPECT_EQ(refusal_text("desktop_usb_format"), "Command desktop_usb_format not allowed by ACL");
  // The name is quoted as it came, so its trailing space gives two spaces in the text.
  EXPECT_EQ(refusal_text("Desktop_x "), "Command Desktop_x  not allowed by ACL");
}

TEST(AccessList, DeniedEntryWinsAndUnknownPermissionFails) {
  Capability cap = remote_capability(kHost);
  // The command now has both an allowed and a denied entry for the same contexts.
  cap.permissions.push_back({std::string(kAppManifest), "deny-desktop-usb-format"});
  const std::map<std::string, Manifest, std::less<>> manifests = {
      {std::string(kAppManifest), app_manifest()}, {std::string(kEventManifest), event_manifest()}};
  const auto acl = resolve({cap}, manifests);
  ASSERT_TRUE(acl);
  EXPECT_FALSE(is_allowed(*acl, "desktop_usb_format", {"main", "main", kLocal, true}));
  // The denial of one command leaves its neighbours callable.
  EXPECT_TRUE(is_allowed(*acl, "desktop_usb_load", {"main", "main", kLocal, true}));

  // One unknown permission among valid ones must fail the whole resolve.
  cap.permissions.push_back({std::string(kAppManifest), "allow-nothing"});
  EXPECT_FALSE(resolve({cap}, manifests));
  // Starts again from the plain capability, so that the next failure can come only from the
  // pattern.
  cap = remote_capability(kHost);
  // parse_url would drop "?x" silently; the pattern parser must notice it in the raw text.
  cap.remote_urls = {"https://app.loomvault.example/*?x"};
  EXPECT_FALSE(resolve({cap}, manifests));
}

TEST(Url, Parses) {
  const auto u = parse_url("HTTPS://User@App.Example:8443/a/b?q#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "app.example");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/a/b");
  // The brackets stay part of the host, and the port is read after them.
  const auto v6 = parse_url("https://[::1]:443/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "[::1]");
  EXPECT_EQ(v6->port, "443");
  // There is no colon to end a scheme here, and in the next address the bracket is never closed.
  EXPECT_FALSE(parse_url("no scheme"));
  EXPECT_FALSE(parse_url("https://[::1/"));
}

}  // namespace
}  // namespace lv::acl
