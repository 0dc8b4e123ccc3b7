#pragma once
// The Linux drive backend: disks from lsblk (one call per listing), mount points from the
// process's mountinfo, file-system facts from blkid where lsblk has none; set-up through our own
// set-up helper (run directly, then through pkexec for the administrator retry); mounting,
// unmounting and powering off through udisksctl (umount when running as root).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/backend.hpp"
#include "drive/disk_info.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace lv {

// Where the backend finds its tools and the system files it reads.
struct LinuxDriveSettings {
  std::string lsblk = "/usr/bin/lsblk";
  std::string blkid = "/usr/sbin/blkid";
  std::string udisksctl = "/usr/bin/udisksctl";
  std::string umount = "/usr/bin/umount";
  std::string pkexec = "/usr/bin/pkexec";
  std::string sfdisk = "/usr/sbin/sfdisk";
  std::string mkfs_fat = "/usr/sbin/mkfs.fat";
  std::string setup_helper;  // our set-up helper, installed beside the program
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
  std::filesystem::path swaps = "/proc/swaps";
  // Places where removable media are mounted; a disk mounted anywhere else carries the system.
  std::vector<std::filesystem::path> mount_roots = {"/media", "/run/media", "/mnt"};
  std::filesystem::path dev_dir = "/dev";
  // Unmount with umount (as root) instead of asking udisks.
  bool unmount_with_umount = false;
};

// The settings of this system: the set-up helper beside the running program; umount when root.
LinuxDriveSettings default_linux_drive_settings();

// The file name of the set-up helper.
inline constexpr std::string_view kSetupHelperName = "loomvault-drive-setup";

// For test runs only (builds with test hooks): when LOOMVAULT_TEST_DRIVE_TOOLS names a folder,
// every tool found in it by its plain name (lsblk, blkid, udisksctl, umount, pkexec, sfdisk,
// mkfs.fat, loomvault-drive-setup) and the files "mountinfo", "swaps", "mount-roots" (one path a
// line) and the folder "dev" found in it replace the system's. Returns whether it applied.
bool apply_test_drive_tools(LinuxDriveSettings& settings);

// Mount points by device number ("8:17"), in the order of the mountinfo file; escapes decoded,
// other bytes kept as they are.
std::multimap<std::string, std::filesystem::path> parse_mountinfo(std::string_view text);
// Active swap areas (paths) of a swaps file.
std::vector<std::string> parse_swaps(std::string_view text);

// "sda" 0 ... "sdz" 25, "sdaa" 26 ...; nothing for any other name.
std::optional<std::uint32_t> sd_disk_number(std::string_view name);

// The facts blkid reports about one device (KEY=VALUE lines).
std::map<std::string, std::string> parse_blkid_export(std::string_view text);

struct ListedDisk {
  std::uint32_t number = 0;
  DiskInfo info;
};

// What the listing needs besides lsblk's output.
struct DiskFacts {
  std::multimap<std::string, std::filesystem::path> mounts;
  std::vector<std::string> swaps;
  std::vector<std::filesystem::path> mount_roots;
  std::filesystem::path dev_dir = "/dev";
  // blkid facts of a device by name (e.g. "sdb1"); empty when it reports nothing.
  std::function<std::map<std::string, std::string>(const std::string&)> blkid;
};

// The whole disks (sd names only) of lsblk's JSON tree, in its order; nothing when the output
// is not the JSON expected.
std::optional<std::vector<ListedDisk>> parse_lsblk(std::string_view json, const DiskFacts& facts);

class LinuxDrives final : public DriveBackend {
 public:
  LinuxDrives(LinuxDriveSettings settings, std::shared_ptr<process::Runner> runner,
              std::shared_ptr<Clock> clock);

  std::expected<std::vector<Drive>, DriveError> list_drives() override;
  std::expected<std::uint64_t, DriveError> format_drive(std::uint32_t disk_number, const std::string& serial,
                                                        std::uint64_t size_bytes, const std::string& label,
                                                        const std::vector<std::string>& skeleton) override;
  std::expected<DriveMount, DriveError> drive_mount_path(std::string_view drive_id) override;
  std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id,
                                                     bool remove_non_designs) override;
  std::expected<void, DriveError> eject_drive(std::string_view drive_id) override;

  // Every disk lsblk lists, with its facts (also disks that are not USB drives).
  std::expected<std::vector<ListedDisk>, DriveError> read_disks();
  std::expected<Drive, DriveError> find_drive(std::string_view drive_id);
  const LinuxDriveSettings& settings() const { return settings_; }

 private:
  std::optional<DiskInfo> describe(std::uint32_t disk_number);
  std::filesystem::path device_path(const std::string& name) const { return settings_.dev_dir / name; }
  // Unmounts one partition; Busy when the system refuses.
  std::expected<void, DriveError> unmount(const Partition& p);

  LinuxDriveSettings settings_;
  std::shared_ptr<process::Runner> runner_;
  std::shared_ptr<Clock> clock_;
};

// Creates each skeleton folder below the mount path (pieces that are empty, "." or ".." skip
// the folder); stops at the first that cannot be made.
std::expected<void, std::error_code> create_skeleton_folders(const std::filesystem::path& mount,
                                                             const std::vector<std::string>& skeleton);

}  // namespace lv
