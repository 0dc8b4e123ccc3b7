#pragma once
// The command access list: which command names pages may call, from which windows and pages.
// Resolved once from the permission manifests and the capabilities in force; every call from a
// page is tested against it before any handler runs.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::acl {

// The 26 program commands, in byte order of their names.
extern const std::vector<std::string_view> kProgramCommands;
inline constexpr std::string_view kListen = "plugin:event|listen";
inline constexpr std::string_view kUnlisten = "plugin:event|unlisten";
inline constexpr std::string_view kAppManifest = "__app-acl__";
inline constexpr std::string_view kEventManifest = "core:event";

// The text with which a refused call fails.
std::string refusal_text(std::string_view command);

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the address has none
  std::string port;    // empty when absent
  std::string path;
};
// A small parser for absolute addresses as the web view reports them (already normalised).
std::optional<Url> parse_url(std::string_view text);

// An address pattern of the form "scheme://host/prefix*" (the port is the scheme's default;
// user, query and fragment are any).
struct UrlPattern {
  std::string scheme, host, path_prefix;
  static std::expected<UrlPattern, std::string> parse(std::string_view text);
  bool matches(const Url& url) const;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct Manifest {
  std::vector<Permission> permissions;  // ordered by identifier
};

struct PermissionRef {
  std::string manifest;
  std::string identifier;
};

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<PermissionRef> permissions;
};

struct Entry {
  bool local = false;  // else remote with `remote`
  std::optional<UrlPattern> remote;
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
};

struct AccessList {
  std::map<std::string, std::vector<Entry>, std::less<>> allowed;
  std::map<std::string, std::vector<Entry>, std::less<>> denied;
  bool app_has_manifest = true;
};

// "allow-" and "deny-" for each program command, "_" written as "-".
Manifest app_manifest();
// The shell's event permissions.
Manifest event_manifest();
// The one capability in force: window `main`, local pages and the web-app origin.
Capability remote_capability(std::string_view web_app_host);

std::expected<AccessList, std::string> resolve(const std::vector<Capability>& capabilities,
                                               const std::map<std::string, Manifest, std::less<>>& manifests);
// The access list of this program.
std::expected<AccessList, std::string> build_access_list(std::string_view web_app_host);

struct Caller {
  std::string_view window;
  std::string_view webview;
  std::string_view url;  // the committed main-frame address of the calling web view
  bool local = false;    // the address is one of the shell's packed pages
};

bool is_allowed(const AccessList& acl, std::string_view command, const Caller& caller);

}  // namespace lv::acl
