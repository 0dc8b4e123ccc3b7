#pragma once
// The drive interface: listing removable USB drives, setting one up, finding its mount path,
// sweeping hidden files from it and ejecting it. One implementation per platform; the
// application state holds one shared instance.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/disk_slots.hpp"
#include "drive/drive_error.hpp"

namespace lv {

enum class DriveVerdict { ready, needs_format, too_large };

// "ready", "needs_format" or "too_large".
std::string_view verdict_name(DriveVerdict v);

// One listed removable drive.
struct Drive {
  std::string id;  // "disk:" and the disk number
  std::uint32_t disk_number = 0;
  std::string name;
  std::string serial;  // trimmed medium name, "|", size in decimal
  std::uint64_t size_bytes = 0;
  std::string file_system;  // "FAT32", "exFAT", "FAT", "NTFS", "Mac" or empty
  std::string label;
  std::optional<std::filesystem::path> mount_path;  // raw bytes as the system gives them
  // The device number of the partition mounted there, when the system tells it (not shown to
  // the page): what is written must land on that device.
  std::optional<dev_t> mount_device;
  bool single_mbr_partition = false;
  DriveVerdict verdict = DriveVerdict::needs_format;

  bool operator==(const Drive&) const = default;
};

// The drive as the page sees it: the ten keys in order; a mount path that is not valid UTF-8
// is written with U+FFFD in place of its invalid bytes.
nlohmann::ordered_json drive_json(const Drive& d);

// Where a drive's volume is mounted, and the device number of the partition mounted there when
// the system tells it.
struct DriveMount {
  std::filesystem::path path;
  std::optional<dev_t> device;
};

// The result of a sweep.
struct SweepCounts {
  std::uint32_t removed = 0;
  std::uint32_t failed = 0;
  bool operator==(const SweepCounts&) const = default;
};

// The disk number of a drive id: "disk:" and an unsigned 32-bit decimal number (digits with an
// optional leading "+"). Nothing for any other text.
std::optional<std::uint32_t> disk_number_of_id(std::string_view id);

class DriveBackend {
 public:
  virtual ~DriveBackend() = default;

  virtual std::expected<std::vector<Drive>, DriveError> list_drives() = 0;
  // Erases disk `disk_number` (when it is still the disk with that serial and size) into one
  // FAT32 partition in an MBR table, labelled, with the skeleton folders; the partition's bytes.
  virtual std::expected<std::uint64_t, DriveError> format_drive(std::uint32_t disk_number,
                                                                const std::string& serial,
                                                                std::uint64_t size_bytes,
                                                                const std::string& label,
                                                                const std::vector<std::string>& skeleton) = 0;
  virtual std::expected<DriveMount, DriveError> drive_mount_path(std::string_view drive_id) = 0;
  virtual std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id,
                                                             bool remove_non_designs) = 0;
  virtual std::expected<void, DriveError> eject_drive(std::string_view drive_id) = 0;

  // One operation at a time per disk: set-up, clean, eject and the USB load each hold the
  // disk's slot while they work; a set-up, clean or eject of a disk in use is refused as busy,
  // a load waits for its turn.
  DiskSlots& disk_slots() { return slots_; }

 private:
  DiskSlots slots_;
};

}  // namespace lv
