/*
 * Decides whether a page may call a command. The command names become allow and deny permissions
 * in manifests, a capability picks permissions for certain windows and pages, and resolve flattens
 * both into an AccessList that maps each command to its entries. is_allowed then parses the
 * caller's address and tests the entries, with denied ones outweighing allowed ones. access_check
 * wraps the finished list for the shell's router.
 */
#include "shell/acl.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace lv::acl {

// app_manifest makes permissions for each name here and remote_capability grants each allow
// permission, so adding a name is enough to make it callable from the main window.
const std::vector<std::string_view> kProgramCommands = {
    "desktop_app_check_updates",
    "desktop_app_copy_diagnostics",
    "desktop_app_info",
    "desktop_app_open_log_folder",
    "desktop_app_set_token",
    "desktop_file_print",
    "desktop_file_save",
    "desktop_import_cancel",
    "desktop_import_choose_folder",
    "desktop_import_choose_zip",
    "desktop_import_dismiss",
    "desktop_import_jobs",
    "desktop_import_pause",
    "desktop_import_resume",
    "desktop_import_retry",
    "desktop_import_review",
    "desktop_import_scan",
    "desktop_import_start",
    "desktop_import_status",
    "desktop_open_in_browser",
    "desktop_usb_clean",
    "desktop_usb_drives",
    "desktop_usb_eject",
    "desktop_usb_format",
    "desktop_usb_load",
    "desktop_usb_plan_load",
};

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::optional<Url> parse_url(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  url.scheme = ascii::to_lower(text.substr(0, colon));
  if (!std::all_of(url.scheme.begin(), url.scheme.end(), ascii::is_scheme_char)) return std::nullopt;
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // find_first_of returns npos, the largest value, when nothing is found, and min turns that
    // into the whole rest.
    const auto end = std::min(rest.size(), rest.find_first_of("/?#"));
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);
    // The user part ends at the last "@", so "user:pw@host" yields "host" and the colon in it is
    // not taken for a port separator.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::size_t host_end = authority.size();
    // A bracketed IPv6 host contains colons of its own, so the port is looked for only after "]",
    // where nothing but a colon or the end may follow.
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host_end = close + 1;
      if (host_end < authority.size() && authority[host_end] != ':') return std::nullopt;
    } else if (const auto c = authority.find(':'); c != std::string_view::npos) {
      host_end = c;
    }
    url.host = ascii::to_lower(authority.substr(0, host_end));
    if (host_end < authority.size()) url.port = std::string(authority.substr(host_end + 1));
  }
  url.path = std::string(rest.substr(0, std::min(rest.size(), rest.find_first_of("?#"))));
  if (url.path.empty() && !url.host.empty()) url.path = "/";
  return url;
}

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view text) {
  const auto url = parse_url(text);
  // The star must be the last character of the path and the only one in it. A port is refused
  // because matches() takes it from the scheme. The raw text is searched for "?", "#" and "@"
  // because parse_url drops those parts without a trace.
  if (!url || url->host.empty() || !url->port.empty() || url->path.empty() || url->path.back() != '*' ||
      url->path.find('*') != url->path.size() - 1 || text.find_first_of("?#@") != std::string_view::npos)
    return std::unexpected("address pattern \"" + std::string(text) + "\" is not supported");
  return UrlPattern{url->scheme, url->host, url->path.substr(0, url->path.size() - 1)};
}

bool UrlPattern::matches(const Url& url) const {
  // For https, no port and 443 both match and 8443 does not. A scheme other than http and https
  // has no default here, so only an address without a port matches.
  const std::string_view default_port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return url.scheme == scheme && url.host == host && (url.port.empty() || url.port == default_port) &&
         url.path.starts_with(path_prefix);
}

namespace {
std::string dashed(std::string_view command) {
  std::string s(command);
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}
}  // namespace

Manifest app_manifest() {
  Manifest m;
  for (const auto cmd : kProgramCommands) {
    // Each permission fills one list and leaves the other empty: allow first, then its deny
    // counterpart.
    m.permissions.push_back({"allow-" + dashed(cmd), {std::string(cmd)}, {}});
    m.permissions.push_back({"deny-" + dashed(cmd), {}, {std::string(cmd)}});
  }
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return m;
}

// emit and emit_to get permissions too, but remote_capability grants only listen and unlisten, so
// the other two stay refused.
Manifest event_manifest() {
  Manifest m;
  for (const std::string_view op : {"emit", "emit_to", "listen", "unlisten"}) {
    const std::string cmd = "plugin:event|" + std::string(op);
    m.permissions.push_back({"allow-" + dashed(op), {cmd}, {}});
    m.permissions.push_back({"deny-" + dashed(op), {}, {cmd}});
  }
  std::sort(m.permissions.begin(), m.permissions.end(),
            [](const Permission& a, const Permission& b) { return a.identifier < b.identifier; });
  return m;
}

Capability remote_capability(std::string_view web_app_host) {
  Capability c;
  c.identifier = "remote";
  // No web view label is given; entry_matches accepts a match on either label, so the window's is
  // enough.
  c.windows = {"main"};
  c.local = true;
  c.remote_urls = {"https://" + std::string(web_app_host) + "/*"};
  for (const auto cmd : kProgramCommands)
    c.permissions.push_back({std::string(kAppManifest), "allow-" + dashed(cmd)});
  c.permissions.push_back({std::string(kEventManifest), "allow-listen"});
  c.permissions.push_back({std::string(kEventManifest), "allow-unlisten"});
  return c;
}

// Builds one entry for each context of a capability, then copies those entries to each command
// that its permissions name. A local capability with one remote address thus gives two entries per
// command. The first bad pattern or unknown permission fails the whole call, so no partial list is
// returned.
std::expected<AccessList, std::string> resolve(
    const std::vector<Capability>& capabilities,
    const std::map<std::string, Manifest, std::less<>>& manifests) {
  AccessList acl;
  acl.app_has_manifest = manifests.contains(kAppManifest);
  for (const auto& cap : capabilities) {
    std::vector<Entry> contexts;
    if (cap.local) contexts.push_back(Entry{true, std::nullopt, cap.windows, cap.webviews});
    for (const auto& pattern : cap.remote_urls) {
      auto parsed = UrlPattern::parse(pattern);
      if (!parsed) return std::unexpected(parsed.error());
      contexts.push_back(Entry{false, *parsed, cap.windows, cap.webviews});
    }
    for (const auto& ref : cap.permissions) {
      const auto m = manifests.find(ref.manifest);
      // Stays null both for an unknown manifest and for an unknown identifier, and either is an
      // error below.
      const Permission* perm = nullptr;
      if (m != manifests.end())
        for (const auto& p : m->second.permissions)
          if (p.identifier == ref.identifier) perm = &p;
      if (!perm) return std::unexpected("permission " + ref.manifest + ":" + ref.identifier + " is unknown");
      for (const auto& cmd : perm->allow)
        acl.allowed[cmd].insert(acl.allowed[cmd].end(), contexts.begin(), contexts.end());
      for (const auto& cmd : perm->deny)
        acl.denied[cmd].insert(acl.denied[cmd].end(), contexts.begin(), contexts.end());
    }
  }
  return acl;
}

std::expected<AccessList, std::string> build_access_list(std::string_view web_app_host) {
  const std::map<std::string, Manifest, std::less<>> manifests = {
      {std::string(kAppManifest), app_manifest()},
      {std::string(kEventManifest), event_manifest()},
  };
  return resolve({remote_capability(web_app_host)}, manifests);
}

namespace {
bool entry_matches(const Entry& e, const Caller& caller, const std::optional<Url>& url) {
  // The two kinds do not mix: a local caller cannot match a remote entry, whatever its address,
  // and a remote caller cannot match a local one. A remote address that did not parse matches
  // nothing.
  const bool context = e.local ? caller.local : (!caller.local && url && e.remote && e.remote->matches(*url));
  if (!context) return false;
  // Labels are compared whole, with no wildcards.
  const auto label_in = [](const std::vector<std::string>& patterns, std::string_view label) {
    return std::find(patterns.begin(), patterns.end(), label) != patterns.end();
  };
  return label_in(e.windows, caller.window) || label_in(e.webviews, caller.webview);
}
}  // namespace

bool is_allowed(const AccessList& acl, std::string_view command, const Caller& caller) {
  const auto url = parse_url(caller.url);
  const auto matches_any = [&](const auto& map) {
    const auto it = map.find(command);
    if (it == map.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const Entry& e) { return entry_matches(e, caller, url); });
  };
  // One matching denied entry outweighs all allowed ones, and a command found in neither map is
  // refused.
  return !matches_any(acl.denied) && matches_any(acl.allowed);
}

shell::AccessCheck access_check(std::shared_ptr<const AccessList> list) {
  // The captured pointer keeps the list alive for as long as the shell holds the check.
  return {[list](std::string_view command, const shell::Caller& c) {
            return is_allowed(*list, command, {c.window, c.webview, c.url, c.local});
          },
          [](std::string_view command) { return refusal_text(command); }};
}

}  // namespace lv::acl
