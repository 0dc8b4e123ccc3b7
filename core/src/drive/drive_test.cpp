/*
 * Checks the rules that turn a disk description into a listed drive, together with the id, label
 * and slot rules. Most tests start from usb_disk, a description that passes every check, and
 * change one property at a time, so that a different answer can be traced to that property. No
 * real disk is read.
 */
#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include "data.hpp"
#include "drive/backend.hpp"
#include "drive/disk_info.hpp"

namespace lv {
namespace {

// 32 GiB in bytes (32 * 1024 * 1024 * 1024), given to drive_of as the largest partition that
// counts as ready.
constexpr std::uint64_t kCap = 34359738368ULL;

// The good case: a removable USB disk with an MBR table and one mounted FAT32 partition. The
// arguments vary the file system and the partition's size; the size of the disk stays the same.
DiskInfo usb_disk(std::string fs = "vfat FAT32", std::uint64_t part_size = 8004304896) {
  DiskInfo d;
  d.device_identifier = "sdb";
  d.bus_protocol = "usb";
  d.media_name = "Flash Disk";
  d.content = "FDisk_partition_scheme";
  d.size = 8004304896;
  d.removable = true;
  d.partitions.push_back({"sdb1", "LOOMVAULT", std::move(fs), std::filesystem::path("/media/u/LOOMVAULT"),
                          part_size, makedev(8, 17)});
  return d;
}

TEST(Drive, JsonHasTheTenKeysInOrderAndALossyMountPath) {
  Drive d = drive_of(usb_disk(), 1, kCap);
  EXPECT_EQ(
      drive_json(d).dump(),
      R"({"id":"disk:1","diskNumber":1,"name":"Flash Disk","serial":"Flash Disk|8004304896",)"
      R"("sizeBytes":8004304896,"fileSystem":"FAT32","label":"LOOMVAULT","mountPath":"/media/u/LOOMVAULT",)"
      R"("singleMbrPartition":true,"verdict":"ready"})");
  EXPECT_EQ(d.mount_device, makedev(8, 17));  // for the drive's own work, not for the page
  // A lone E9 byte opens a longer UTF-8 sequence that never follows, so it is invalid and the page
  // gets U+FFFD (EF BF BD) for it.
  d.mount_path = std::filesystem::path("/media/u/caf\xE9");
  EXPECT_EQ(drive_json(d)["mountPath"], "/media/u/caf\xEF\xBF\xBD");
  EXPECT_EQ(d.mount_path->native(), "/media/u/caf\xE9");  // the raw path stays for the drive's own work
  d.mount_path.reset();
  EXPECT_TRUE(drive_json(d)["mountPath"].is_null());
}

TEST(Drive, FamiliesAndVerdicts) {
  struct Case {
    std::string fs;
    std::uint64_t part;
    std::string family;
    DriveVerdict verdict;
  };
  // The first two rows sit on both sides of the size limit: exactly the limit is ready, one byte
  // more is too large. The other families need a format however small the partition is.
  const Case cases[] = {
      {"vfat FAT32", kCap, "FAT32", DriveVerdict::ready},
      {"vfat FAT32", kCap + 1, "FAT32", DriveVerdict::too_large},
      {"vfat FAT16", 1000, "FAT", DriveVerdict::needs_format},
      {"vfat FAT12", 1000, "FAT", DriveVerdict::needs_format},
      {"MS-DOS", 1000, "FAT", DriveVerdict::needs_format},
      {"exfat 1.0", 1000, "exFAT", DriveVerdict::needs_format},
      {"ntfs", 1000, "NTFS", DriveVerdict::needs_format},
      {"hfsplus", 1000, "Mac", DriveVerdict::needs_format},
      {"apfs", 1000, "Mac", DriveVerdict::needs_format},
      {"ext4 1.0", 1000, "", DriveVerdict::needs_format},
      {"", 1000, "", DriveVerdict::needs_format},
  };
  for (const auto& c : cases) {
    Drive d = drive_of(usb_disk(c.fs, c.part), 1, kCap);
    EXPECT_EQ(d.file_system, c.family) << c.fs;
    EXPECT_EQ(d.verdict, c.verdict) << c.fs << " " << c.part;
  }
  DiskInfo gpt = usb_disk();
  // Still one small FAT32 partition, so the scheme alone changes the verdict.
  gpt.content = "GUID_partition_scheme";
  EXPECT_EQ(drive_of(gpt, 1, kCap).verdict, DriveVerdict::needs_format);
  DiskInfo two = usb_disk();
  // The scheme is still MBR here; the second partition alone turns the flag off.
  two.partitions.push_back(two.partitions.front());
  EXPECT_FALSE(drive_of(two, 1, kCap).single_mbr_partition);
  EXPECT_EQ(drive_of(two, 1, kCap).verdict, DriveVerdict::needs_format);
  DiskInfo bare = usb_disk();
  // With no partition there is no family, label or mount path to copy, and the fields keep their
  // empty defaults.
  bare.partitions.clear();
  Drive none = drive_of(bare, 1, kCap);
  EXPECT_EQ(none.file_system, "");
  EXPECT_EQ(none.label, "");
  EXPECT_FALSE(none.mount_path.has_value());
}

TEST(Drive, NameAndSerialFromTheTrimmedMediumName) {
  DiskInfo d = usb_disk();
  // Trimming leaves nothing, so the name falls back to a fixed text while the serial keeps the
  // empty name before its bar.
  d.media_name = " \t\xE3\x80\x80 ";  // ASCII and ideographic spaces only
  d.size = kCap;
  Drive out = drive_of(d, 0, kCap);
  EXPECT_EQ(out.name, "USB drive");
  EXPECT_EQ(out.serial, "|34359738368");
  // The no-break space at the end takes two bytes and must go as one character.
  d.media_name = "  SanDisk Ultra\xC2\xA0";
  EXPECT_EQ(drive_of(d, 0, kCap).name, "SanDisk Ultra");
}

TEST(Drive, WhichDisksAreUsbDrives) {
  EXPECT_TRUE(is_usb_drive(usb_disk()));
  // Applies one change to a fresh good disk, so the cases below cannot affect each other.
  auto with = [](auto change) {
    DiskInfo d = usb_disk();
    change(d);
    return is_usb_drive(d);
  };
  EXPECT_TRUE(with([](DiskInfo& d) { d.bus_protocol = "USB"; }));
  EXPECT_FALSE(with([](DiskInfo& d) { d.bus_protocol = "sata"; }));
  // The protocol is compared as a whole, not by its beginning.
  EXPECT_FALSE(with([](DiskInfo& d) { d.bus_protocol = "usb3"; }));
  EXPECT_FALSE(with([](DiskInfo& d) { d.removable = false; }));
  EXPECT_FALSE(with([](DiskInfo& d) { d.size = 0; }));
  EXPECT_FALSE(with([](DiskInfo& d) { d.internal = true; }));
  EXPECT_FALSE(with([](DiskInfo& d) { d.virtual_disk = true; }));
  EXPECT_FALSE(with([](DiskInfo& d) { d.system_disk = true; }));
}

TEST(Drive, DiskNumberOfId) {
  // The limits are the largest 32-bit number and the one after it. A sign without digits, a space,
  // a capital in the prefix and a trailing letter are refused.
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"disk:0", 0},
      {"disk:4", 4},
      {"disk:+4", 4},
      {"disk:04", 4},
      {"disk:4294967295", 4294967295U},
      {"disk:4294967296", {}},
      {"disk:", {}},
      {"disk:-1", {}},
      {"disk: 4", {}},
      {"Disk:4", {}},
      {"disk:4a", {}},
      {"disk:+", {}},
  };
  for (auto [in, out] : cases) EXPECT_EQ(disk_number_of_id(in), out) << in;
}

TEST(Drive, SetupVolumeLabel) {
  // Fourteen letters are cut to eleven. The two bytes of an accented letter are both dropped,
  // which leaves the plain T of the last case.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"my drive", "MYDRIVE"},    {"abcdefghijklmn", "ABCDEFGHIJK"},
      {"MY_DRIVE", "MY_DRIVE"},   {"a-b_c.d", "A-B_CD"},
      {"!!!", "LOOMVAULT"},       {"", "LOOMVAULT"},
      {"\xC3\xA9t\xC3\xA9", "T"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(setup_volume_label(in), out) << in;
}

TEST(DiskSlots, OneHolderPerDisk) {
  DiskSlots slots;
  auto a = slots.try_take(3);
  ASSERT_TRUE(a.has_value());
  // The refused attempt must leave the first holder's slot alone, as the later is_taken check
  // shows.
  EXPECT_FALSE(slots.try_take(3).has_value());
  EXPECT_TRUE(slots.try_take(4).has_value());  // another disk is free (and given back at once)
  EXPECT_TRUE(slots.is_taken(3));
  a.reset();
  EXPECT_FALSE(slots.is_taken(3));
  EXPECT_TRUE(slots.try_take(3).has_value());
}

}  // namespace
}  // namespace lv
