#pragma once
// The packed local assets: the splash page and its logo, stored as Brotli streams and unpacked
// on every read; the default window icon.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lv::assets {

// Local pages are served under this scheme and host by the window shell.
inline constexpr std::string_view kScheme = "loomvault";
inline constexpr std::string_view kOrigin = "loomvault://localhost";
inline constexpr std::string_view kFallbackKey = "/index.html";

// One complete Brotli stream unpacked; a truncated or corrupt stream is an error.
std::expected<std::string, std::string> brotli_unpack(std::string_view packed);

class PackedAssets {
 public:
  using Table = std::vector<std::pair<std::string_view, std::string_view>>;  // key, packed bytes
  explicit PackedAssets(Table table) : table_(std::move(table)) {}

  void setup() const {}
  // The unpacked bytes of a key (compared byte for byte), or nothing when the key is absent or
  // its stream does not unpack.
  std::optional<std::string> get(std::string_view key) const;
  const Table& iterate() const { return table_; }
  std::vector<std::string> csp_hashes(std::string_view /*page*/) const { return {}; }

 private:
  Table table_;
};

// The splash page and logo built into the program.
const PackedAssets& packed_assets();

// The key of a local address's path ("/index.html"); "/" gives the fallback key.
std::string key_for_path(std::string_view path);
// "text/html; charset=utf-8", "image/png", ... by the key's extension.
std::string_view content_type_for(std::string_view key);

struct Served {
  std::string body;
  std::string_view content_type;
};
// What a local address's path is answered with: its asset, or the splash page for any other key.
std::optional<Served> serve(const PackedAssets& assets, std::string_view path);

// True for addresses of the shell's own local pages.
bool is_local_url(std::string_view url);

// 32 x 32 pixels of straight RGBA, rows top to bottom: 4096 bytes.
std::string_view default_window_icon();

}  // namespace lv::assets
