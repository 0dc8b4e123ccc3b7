#pragma once
// The shell configuration and package information, fixed at build time.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace lv::config {

inline constexpr std::string_view kProductName = "Loomvault";
inline constexpr std::string_view kPackageName = "loomvault-desktop";
inline constexpr std::string_view kPlatform = "macos";
inline constexpr std::string_view kArch = "x86_64";
inline constexpr std::string_view kChannel = "direct";
inline constexpr std::string_view kFrontendFolder = "splash";
inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kMainLabel = "main";

std::string_view web_app_host();
std::string_view api_host();
std::string_view site_host();
// "https://" and the web-app host: no port, no path, no closing slash.
std::string web_app_origin();

// The labels of a domain in reverse order followed by ".desktop" ("loomvault.example" gives
// "example.loomvault.desktop").
std::string identifier_for_domain(std::string_view domain);
// The application identifier, made from the service's web domain.
std::string identifier();

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH" with decimal numbers and no leading zeros; pre-release and build parts are
// not accepted (the program's version has none).
std::expected<SemVer, std::string> parse_version(std::string_view text);

// The base64 text of the minisign public-key file (its comment line and its key line) for a key
// line as minisign prints it.
std::expected<std::string, std::string> minisign_pubkey_file_base64(std::string_view key_line);

struct PackageInfo {
  std::string name;
  SemVer version;
  std::vector<std::string> authors;
  std::string description;
  std::string package_name;
};

struct ShellConfig {
  std::string product_name;
  std::string identifier;
  std::string frontend_folder;
  std::vector<std::string> capabilities;  // in force
  std::vector<std::string> icons;
  bool global_page_api = true;
  nlohmann::json plugins;  // plugin name -> settings
};

// The configuration and package information; fails only on a malformed built-in value.
std::expected<ShellConfig, std::string> shell_config();
std::expected<PackageInfo, std::string> package_info();

}  // namespace lv::config
