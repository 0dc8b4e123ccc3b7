/*
 * Turns the constants set at build time into the shell configuration and the package information.
 * shell_config() first has the updater's key line checked and wrapped as a public-key file, then
 * takes the identifier from the site host; package_info() parses the version text. Both hand on
 * the failing step's message and return no half-filled result. Nothing is kept between calls, so
 * they may come in any order.
 */
#include "base/config.hpp"

#include <charconv>
#include <cstdio>

#include "lv_build_config.hpp"
#include "util/base64.hpp"
#include "version.hpp"

namespace lv::config {

std::string_view web_app_host() { return build::kWebAppHost; }
std::string_view api_host() { return build::kApiHost; }
std::string_view site_host() { return build::kSiteHost; }
// The built-in host goes in as it stands, so it must itself carry no port, path or slash.
std::string web_app_origin() { return "https://" + std::string(build::kWebAppHost); }

std::string identifier_for_domain(std::string_view domain) {
  std::string out;
  // Takes labels off the right end: "loomvault.example" yields "example.", then "loomvault.". An
  // empty domain skips the loop and gives just "desktop".
  while (!domain.empty()) {
    const auto dot = domain.rfind('.');
    const auto label = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
    out.append(label).push_back('.');
    domain = dot == std::string_view::npos ? std::string_view{} : domain.substr(0, dot);
  }
  return out + "desktop";
}

std::string identifier() { return identifier_for_domain(build::kSiteHost); }

std::expected<SemVer, std::string> parse_version(std::string_view text) {
  std::uint64_t parts[3] = {};
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    const auto end = i < 2 ? rest.find('.') : rest.size();
    if (end == std::string_view::npos)
      return std::unexpected("version \"" + std::string(text) + "\" is malformed");
    const auto digits = rest.substr(0, end);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
    // from_chars stops without an error at the first character that is no digit, so the end
    // pointer must be compared too: "1-beta" parses as 1 but leaves "-beta". A number beyond 64
    // bits sets ec. "0" passes, "01" does not.
    if (digits.empty() || ec != std::errc{} || ptr != digits.data() + digits.size() ||
        (digits.size() > 1 && digits[0] == '0'))
      return std::unexpected("version \"" + std::string(text) + "\" is malformed");
    rest = i < 2 ? rest.substr(end + 1) : std::string_view{};
  }
  return SemVer{parts[0], parts[1], parts[2]};
}

std::expected<std::string, std::string> minisign_pubkey_file_base64(std::string_view key_line) {
  // 42 bytes ("Ed", key id, key) are exactly 56 base64 characters without padding.
  const auto decoded = key_line.size() == 56 ? base64::decode(key_line) : std::nullopt;
  const bool ok = decoded && decoded->size() == 42 && (*decoded)[0] == 'E' && (*decoded)[1] == 'd';
  if (!ok)
    return std::unexpected("updater public key \"" + std::string(key_line) + "\" is not a minisign key line");
  // minisign prints the key id as the little-endian 64-bit number in upper-case hexadecimal.
  std::uint64_t id = 0;
  // Bytes 2 to 9 hold the id, lowest first, so reading starts at byte 9: bytes 01 02 ... 08 print
  // as 0807060504030201.
  for (int i = 9; i >= 2; --i) id = (id << 8) | (*decoded)[static_cast<std::size_t>(i)];
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(id));
  // Both line feeds belong to the file and are encoded with it.
  const std::string file =
      "untrusted comment: minisign public key " + std::string(hex) + "\n" + std::string(key_line) + "\n";
  return base64::encode(file);
}

std::expected<ShellConfig, std::string> shell_config() {
  auto pubkey = minisign_pubkey_file_base64(build::kUpdaterPubkeyLine);
  if (!pubkey) return std::unexpected(pubkey.error());
  ShellConfig c;
  c.product_name = std::string(kProductName);
  c.identifier = identifier();
  c.frontend_folder = std::string(kFrontendFolder);
  c.capabilities = {"remote"};
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico",
             "icons/icon.icns"};
  c.plugins = nlohmann::json::object();
  // nlohmann makes an object of this list because each element is a pair that starts with a
  // string.
  c.plugins["updater"] = {
      {"endpoints",
       nlohmann::json::array({"https://" + std::string(build::kSiteHost) + "/downloads/mac/latest.json"})},
      {"pubkey", *pubkey},
      {"requireSignedVersion", true},
  };
  return c;
}

std::expected<PackageInfo, std::string> package_info() {
  auto version = parse_version(kVersion);
  if (!version) return std::unexpected(version.error());
  return PackageInfo{std::string(kProductName), *version, {}, {}, std::string(kPackageName)};
}

}  // namespace lv::config
