#pragma once
// The load planner: which listed designs go onto a drive for one machine profile, into which
// folder and under which name, with their companion files and the extras. It reads the drive
// (without following links) and writes nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "usb/usb_error.hpp"

namespace lv {

// The planner's view of one listed item.
struct PlanInput {
  std::string name;
  std::string group_key;  // designer, project and folder joined by U+0001
  std::string project;
};

struct PlanOptions {
  std::optional<std::vector<std::string>> formats;  // ASCII lower-case; an empty list is a given list
  bool extras = false;
};

// Folder path (relative to the mount path, "/"-separated, "" for the top, capitals as found) ->
// ASCII lower-cased names of the regular files in it.
using DriveContents = std::map<std::string, std::set<std::string>>;

// What the walk of a drive saw.
struct DriveScan {
  DriveContents files;     // regular files only
  DriveContents occupied;  // every entry: files, folders, links and others
};

struct PlanEntry {
  std::string folder;
  std::string name;
  std::size_t input = 0;
  // A companion file: it belongs to the group of the design before it and shares its stem.
  bool companion = false;

  bool operator==(const PlanEntry&) const = default;
};

struct FolderCount {
  std::string path;
  std::size_t count = 0;

  bool operator==(const FolderCount&) const = default;
};

struct UsbPlan {
  std::vector<PlanEntry> entries;
  std::vector<FolderCount> folders;
  std::size_t left_out = 0;
  std::size_t extras = 0;
  bool over_limit = false;
  bool can_split = false;
};

// The depth of the drive walk: files in folders up to three levels below the top are seen.
inline constexpr int kDriveWalkDepth = 4;

PlanInput plan_input_of(const UsbItem& item);

PlanOptions plan_options_from_args(const std::optional<std::vector<std::string>>& formats, bool extras);

// Walks the tree below `mount_path` to depth 4 without following links; what cannot be read is
// skipped.
DriveScan read_drive_contents(const std::filesystem::path& mount_path);
// The same below an open folder (every step relative to it).
DriveScan read_drive_contents_at(int dir_fd);
// The entries of one open folder now, as the walk takes them for taken names (ASCII
// lower-cased text). The error is the errno of a listing that failed, at its start or part of the
// way through.
std::expected<std::set<std::string>, int> taken_names_at(int dir_fd);

// A folder key as a FAT drive tells folders apart: ASCII case folded. Taken names and the
// folder limit both count folders by it.
std::string fold_folder_key(std::string_view folder);

// The names of one group (a design and its companions, or one extra) by the planner's rule:
// the first candidate stem of the group's design for which no member's name is taken.
// `listed_names` are the members' listed names, the design first; `taken` is asked with ASCII
// lower-cased names.
std::vector<std::string> free_group_names(const std::vector<std::string>& listed_names,
                                          const std::function<bool(const std::string&)>& taken);

// The extension as it may appear in a file name on a drive: characters outside [a-z0-9_-]
// become "_", at most 16 characters.
std::string safe_extension(std::string_view extension);

// Plans the inputs; nullopt when no profile has `profile_id`. `occupied`, when given, holds
// every entry of the drive (folders and links too): its names are never planned over. Folder
// keys that differ only in ASCII case are one folder, for taken names and the folder limit.
std::optional<UsbPlan> build_usb_plan(std::string_view profile_id, const std::vector<PlanInput>& inputs,
                                      bool split, const DriveContents& contents, const PlanOptions& options,
                                      const DriveContents* occupied = nullptr);

// Reads the drive and plans the listed items; UnknownProfile when no profile has the id.
std::expected<UsbPlan, UsbError> plan_usb_load(const std::vector<UsbItem>& items, std::string_view profile_id,
                                               bool split, const std::filesystem::path& mount_path,
                                               const PlanOptions& options);
// Plans the listed items against a walk already made.
std::expected<UsbPlan, UsbError> plan_usb_load(const std::vector<UsbItem>& items, std::string_view profile_id,
                                               bool split, const DriveScan& scan, const PlanOptions& options);

}  // namespace lv
