#pragma once
// The three data tables packed into the program: import file types, USB machine profiles and
// the list of hidden system files swept from drives. Each is parsed once, on first use.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lv {

// The group of an importable extension, in the order of the lists of ImportFormats.
enum class FormatGroup : std::uint8_t {
  embroidery = 0,
  companion = 1,
  cut = 2,
  three_d = 3,  // key "3d"
  image = 4,
  document = 5,
  video = 6,
  font = 7,
  data = 8,
};
inline constexpr std::size_t kFormatGroupCount = 9;
// The table key of a group: "embroidery", ..., "3d", ..., "data".
std::string_view format_group_name(FormatGroup g);

struct ImportFormats {
  // Indexed by FormatGroup; lower-case extensions without the dot, in table order.
  std::vector<std::string> lists[kFormatGroupCount];
  const std::vector<std::string>& list(FormatGroup g) const { return lists[static_cast<std::size_t>(g)]; }
};

struct LabelRules {
  std::string default_label;  // key "default"
  std::uint64_t max_length = 0;
};

struct FileNameRules {
  std::uint64_t max_stem_length = 0;
};

struct ModelLimit {
  std::string model;
  std::uint64_t max_bytes = 0;
};

struct Profile {
  std::string id;
  std::string name;
  std::vector<std::string> formats;  // empty: every embroidery extension
  std::vector<std::string> skeleton;
  std::string design_folder;
  bool subfolders = false;
  std::uint64_t recommended_max_bytes = 0;
  std::vector<ModelLimit> model_limits;
  std::map<std::string, std::vector<std::string>> companions;  // ordered by key bytes
};

struct UsbProfiles {
  std::uint64_t fat32_setup_bytes = 0;
  LabelRules label;
  std::uint64_t folder_entry_limit = 0;
  FileNameRules file_name;
  std::vector<Profile> profiles;
};

struct SweepList {
  std::vector<std::string> files;
  std::vector<std::string> file_prefixes;
  std::vector<std::string> folders;
  std::vector<std::string> folder_contents_only;
};

const ImportFormats& import_formats();
const UsbProfiles& usb_profiles();
const SweepList& usb_sweep_list();

// The first profile whose id equals `id` exactly (bytes and length), or nullptr.
const Profile* profile_by_id(std::span<const Profile> profiles, std::string_view id);

namespace data {
// Parsing of one document's text, exposed for tests of the reading rules. On failure `error`
// receives the reader's error with its line and column.
std::optional<UsbProfiles> parse_usb_profiles(std::string_view text, std::string* error = nullptr);
std::optional<SweepList> parse_sweep_list(std::string_view text, std::string* error = nullptr);
}  // namespace data

}  // namespace lv
