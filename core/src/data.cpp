/*
 * Turns the JSON texts packed into the program into typed tables and hands them out by reference.
 * Each read_value overload describes one record, and nested records are read by their own
 * overloads, so reading UsbProfiles also involves Profile and, inside it, ModelLimit. The table
 * accessors treat a text that cannot be read as fatal, while the parse functions in the data
 * namespace return nullopt and the error to their caller.
 */
#include "data.hpp"

#include "util/fatal.hpp"
#include "util/json_strict.hpp"

namespace lv {

namespace data::embedded {
// A const at namespace scope has internal linkage by default; extern makes these names refer to
// definitions shared across the program.
extern const std::string_view import_formats_json;
extern const std::string_view usb_profiles_json;
extern const std::string_view usb_sweep_json;
}  // namespace data::embedded

namespace {

// Indexed by the numeric value of FormatGroup, so the order must follow the enumerators: three_d
// is 3 and finds "3d" in the fourth place.
constexpr std::string_view kGroupNames[kFormatGroupCount] = {
    "embroidery", "companion", "cut", "3d", "image", "document", "video", "font", "data"};

}  // namespace

// Record readers (objects only: the tables are never written in array form).
std::optional<json::Error> read_value(const json::Value& v, ImportFormats& out) {
  // The accepted names must stay the same set as kGroupNames, which supplies the keys read in the
  // loop.
  json::Fields f(v, {"embroidery", "companion", "cut", "3d", "image", "document", "video", "font", "data"},
                 false);
  // The index serves as group number for both arrays, so the list under "3d" lands in lists[3],
  // where list(FormatGroup::three_d) looks for it.
  for (std::size_t i = 0; i < kFormatGroupCount; ++i) f.req(kGroupNames[i], out.lists[i]);
  return f.finish();
}

// The member is called default_label because the key, "default", is a C++ keyword.
std::optional<json::Error> read_value(const json::Value& v, LabelRules& out) {
  json::Fields f(v, {"default", "maxLength"}, false);
  f.req("default", out.default_label);
  f.req("maxLength", out.max_length);
  return f.finish();
}

std::optional<json::Error> read_value(const json::Value& v, FileNameRules& out) {
  json::Fields f(v, {"maxStemLength"}, false);
  f.req("maxStemLength", out.max_stem_length);
  return f.finish();
}

// Reads one element of a profile's modelLimits array.
std::optional<json::Error> read_value(const json::Value& v, ModelLimit& out) {
  json::Fields f(v, {"model", "maxBytes"}, false);
  f.req("model", out.model);
  f.req("maxBytes", out.max_bytes);
  return f.finish();
}

// A key is named twice, in the accepted list and in its req call, so a new field needs both.
// Fields without content are still written out, such as an empty "companions" object.
std::optional<json::Error> read_value(const json::Value& v, Profile& out) {
  json::Fields f(v,
                 {"id", "name", "formats", "skeleton", "designFolder", "subfolders", "recommendedMaxBytes",
                  "modelLimits", "companions"},
                 false);
  f.req("id", out.id);
  f.req("name", out.name);
  f.req("formats", out.formats);
  f.req("skeleton", out.skeleton);
  f.req("designFolder", out.design_folder);
  f.req("subfolders", out.subfolders);
  f.req("recommendedMaxBytes", out.recommended_max_bytes);
  f.req("modelLimits", out.model_limits);
  f.req("companions", out.companions);
  return f.finish();
}

std::optional<json::Error> read_value(const json::Value& v, UsbProfiles& out) {
  json::Fields f(v, {"fat32SetupBytes", "label", "folderEntryLimit", "fileName", "profiles"}, false);
  f.req("fat32SetupBytes", out.fat32_setup_bytes);
  f.req("label", out.label);
  f.req("folderEntryLimit", out.folder_entry_limit);
  f.req("fileName", out.file_name);
  f.req("profiles", out.profiles);
  return f.finish();
}

std::optional<json::Error> read_value(const json::Value& v, SweepList& out) {
  json::Fields f(v, {"files", "filePrefixes", "folders", "folderContentsOnly"}, false);
  f.req("files", out.files);
  f.req("filePrefixes", out.file_prefixes);
  f.req("folders", out.folders);
  f.req("folderContentsOnly", out.folder_contents_only);
  return f.finish();
}

namespace data {
namespace {
// The error text is written only on failure and only when the caller passed a string for it.
template <class T>
std::optional<T> parse(std::string_view text, std::string* error) {
  auto r = json::read_record<T>(text);
  if (!r) {
    if (error != nullptr) *error = r.error().to_string();
    return std::nullopt;
  }
  return std::move(*r);
}

template <class T>
T parse_or_die(std::string_view file_name, std::string_view text) {
  std::string error;
  auto r = parse<T>(text, &error);
  // Execution must not come back from fatal, because the next line takes the value out of r
  // without another test. The file name only labels the message.
  if (!r) fatal(std::string(file_name) + ": " + error);
  return std::move(*r);
}
}  // namespace

std::optional<UsbProfiles> parse_usb_profiles(std::string_view text, std::string* error) {
  return parse<UsbProfiles>(text, error);
}
std::optional<SweepList> parse_sweep_list(std::string_view text, std::string* error) {
  return parse<SweepList>(text, error);
}
}  // namespace data

// There is no range check: g must be one of the nine enumerators, or the read goes past the array.
std::string_view format_group_name(FormatGroup g) { return kGroupNames[static_cast<std::size_t>(g)]; }

// Function-local statics: the first caller parses while others wait; later reads take no lock.
const ImportFormats& import_formats() {
  static const ImportFormats table =
      data::parse_or_die<ImportFormats>("import-formats.json", data::embedded::import_formats_json);
  return table;
}

const UsbProfiles& usb_profiles() {
  static const UsbProfiles table =
      data::parse_or_die<UsbProfiles>("usb-profiles.json", data::embedded::usb_profiles_json);
  return table;
}

const SweepList& usb_sweep_list() {
  static const SweepList table =
      data::parse_or_die<SweepList>("usb-sweep.json", data::embedded::usb_sweep_json);
  return table;
}

// The loop variable is a reference, so the returned pointer leads into the caller's own storage
// and is valid only as long as that is. An empty span gives nullptr.
const Profile* profile_by_id(std::span<const Profile> profiles, std::string_view id) {
  for (const Profile& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

}  // namespace lv
