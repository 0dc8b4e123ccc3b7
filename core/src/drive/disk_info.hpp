#pragma once
// What the system reports about one whole disk, and the rules that turn it into a listed drive.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/backend.hpp"

namespace lv {

struct Partition {
  std::string device_identifier;  // e.g. sdb1
  std::string volume_name;
  std::string filesystem_name;  // file-system type and version, e.g. "vfat FAT32"; empty when unknown
  std::optional<std::filesystem::path> mount_point;
  std::uint64_t size = 0;
  std::optional<dev_t> mount_device;  // the device number of the partition, when it is mounted
  bool operator==(const Partition&) const = default;
};

struct DiskInfo {
  std::string device_identifier;  // e.g. sdb
  std::string bus_protocol;       // e.g. usb
  std::string media_name;
  std::string content;  // partition scheme: "FDisk_partition_scheme" for MBR, "GUID_partition_scheme", ...
  std::uint64_t size = 0;
  bool internal = false;
  bool removable = false;
  bool virtual_disk = false;
  // The disk carries the system: a partition mounted outside the places where removable
  // media are mounted, active swap, or a holder (LVM, dm-crypt) on it.
  bool system_disk = false;
  std::vector<Partition> partitions;
};

// A USB disk that may be listed and set up.
bool is_usb_drive(const DiskInfo& d);

// The family of a file-system name: "FAT32", "exFAT", "FAT", "NTFS", "Mac" or empty.
std::string file_system_family(std::string_view filesystem_name);

// Unicode white space removed at both ends.
std::string trim_white_space(std::string_view text);

// Trimmed medium name, "|", size in decimal.
std::string disk_serial(const DiskInfo& d);

// The listed drive of a USB disk with its number (the caller has checked `is_usb_drive`).
Drive drive_of(const DiskInfo& d, std::uint32_t disk_number, std::uint64_t fat32_setup_bytes);

// The volume label written by the set-up: ASCII upper case, only A-Z 0-9 - _, at most 11,
// "LOOMVAULT" when nothing is left.
std::string setup_volume_label(std::string_view requested);

}  // namespace lv
