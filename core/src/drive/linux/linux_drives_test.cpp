/*
 * Runs the Linux drive backend against scripted tool replies and checks both its results and the
 * command lines it sent. A rig writes mountinfo and swaps into a temporary folder, points the
 * settings there and gives the backend a runner and a clock that the test also holds. The backend
 * reads mountinfo again on later calls, so a test changes what is mounted by rewriting that file.
 * The set-up rig goes further: its unmount and mount replies rewrite mountinfo themselves, so the
 * backend sees its own commands take effect. Replies and mount lines must be in place before the
 * call that depends on them.
 */
#include "drive/linux/linux_drives.hpp"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <fstream>

#include "drive/linux/setup_helper.hpp"
#include "scripted_runner.hpp"
#include "temp_dir.hpp"

namespace lv {
namespace {

using test::ScriptedRunner;
using K = DriveError::Kind;

// Captured from lsblk on a desktop with udev (names and sizes kept, models shortened).
constexpr const char* kLsblkUdev = R"({
   "blockdevices": [
      {"name":"nvme0n1", "maj:min":"259:0", "type":"disk", "tran":"nvme", "rm":false, "hotplug":false, "size":512110190592, "model":"Samsung SSD", "pttype":"gpt", "fstype":null, "fsver":null, "label":null,
         "children": [
            {"name":"nvme0n1p1", "maj:min":"259:1", "type":"part", "tran":null, "rm":false, "hotplug":false, "size":536870912, "model":null, "pttype":"gpt", "fstype":"vfat", "fsver":"FAT32", "label":null}
         ]
      },
      {"name":"sdb", "maj:min":"8:16", "type":"disk", "tran":"usb", "rm":true, "hotplug":true, "size":8004304896, "model":"Flash Disk  ", "pttype":"dos", "fstype":null, "fsver":null, "label":null,
         "children": [
            {"name":"sdb1", "maj:min":"8:17", "type":"part", "tran":null, "rm":true, "hotplug":true, "size":8003256320, "model":null, "pttype":"dos", "fstype":"vfat", "fsver":"FAT32", "label":"MY DRIVE"}
         ]
      },
      {"name":"sdc", "maj:min":"8:32", "type":"disk", "tran":"usb", "rm":false, "hotplug":true, "size":64023257088, "model":"Ext SSD", "pttype":"gpt", "fstype":null, "fsver":null, "label":null,
         "children": [
            {"name":"sdc1", "maj:min":"8:33", "type":"part", "tran":null, "rm":false, "hotplug":true, "size":64022208512, "model":null, "pttype":"gpt", "fstype":"exfat", "fsver":"1.0", "label":"BIG"}
         ]
      },
      {"name":"sdd", "maj:min":"8:48", "type":"disk", "tran":"usb", "rm":true, "hotplug":true, "size":16008609792, "model":"Boot Stick", "pttype":"dos", "fstype":null, "fsver":null, "label":null,
         "children": [
            {"name":"sdd1", "maj:min":"8:49", "type":"part", "tran":null, "rm":true, "hotplug":true, "size":16007561216, "model":null, "pttype":"dos", "fstype":"ext4", "fsver":"1.0", "label":null}
         ]
      },
      {"name":"sde", "maj:min":"8:64", "type":"disk", "tran":"usb", "rm":true, "hotplug":true, "size":4004511744, "model":"Crypt", "pttype":"dos", "fstype":null, "fsver":null, "label":null,
         "children": [
            {"name":"sde1", "maj:min":"8:65", "type":"part", "tran":null, "rm":true, "hotplug":true, "size":4003463168, "model":null, "pttype":"dos", "fstype":"crypto_LUKS", "fsver":"2", "label":null,
               "children": [
                  {"name":"luks-1", "maj:min":"254:0", "type":"crypt", "tran":null, "rm":false, "hotplug":false, "size":4001366016, "model":null, "pttype":null, "fstype":"ext4", "fsver":"1.0", "label":null}
               ]
            }
         ]
      },
      {"name":"sdf", "maj:min":"8:80", "type":"disk", "tran":"usb", "rm":true, "hotplug":true, "size":2004877312, "model":"Swap Stick", "pttype":"dos", "fstype":null, "fsver":null, "label":null,
         "children": [
            {"name":"sdf1", "maj:min":"8:81", "type":"part", "tran":null, "rm":true, "hotplug":true, "size":2003828736, "model":null, "pttype":"dos", "fstype":"swap", "fsver":"1", "label":null}
         ]
      },
      {"name":"sdg", "maj:min":"8:96", "type":"disk", "tran":"usb", "rm":true, "hotplug":true, "size":0, "model":"Card Reader", "pttype":null, "fstype":null, "fsver":null, "label":null},
      {"name":"sdaa", "maj:min":"65:160", "type":"disk", "tran":"usb", "rm":true, "hotplug":true, "size":1000000000, "model":"Whole", "pttype":null, "fstype":"vfat", "fsver":"FAT16", "label":"PLAIN"},
      {"name":"loop0", "maj:min":"7:0", "type":"loop", "tran":null, "rm":false, "hotplug":false, "size":1000000, "model":null, "pttype":null, "fstype":"squashfs", "fsver":"4.0", "label":null}
   ]
})";

// The same kind of machine without udev: lsblk knows no file-system facts; blkid reads them.
constexpr const char* kLsblkNoUdev = R"({"blockdevices": [
 {"name":"sdb", "maj:min":"8:16", "type":"disk", "tran":"usb", "rm":true, "hotplug":false, "size":34359738368, "model":"Flash Disk", "pttype":null, "fstype":null, "fsver":null, "label":null,
  "children": [ {"name":"sdb1", "maj:min":"8:17", "type":"part", "tran":null, "rm":true, "hotplug":false, "size":34358689792, "model":null, "pttype":null, "fstype":null, "fsver":null, "label":null} ]}
]})";

// The whole argument list is compared, so a column or option changed in the backend has to change
// here too. The JSON samples use these column names in lower case as their keys, and --bytes is
// why their sizes are plain numbers.
const std::vector<std::string> kLsblkArgs = {
    "lsblk",  "--json", "--bytes",
    "--tree", "-o",     "NAME,MAJ:MIN,TYPE,TRAN,RM,HOTPLUG,SIZE,MODEL,PTTYPE,FSTYPE,FSVER,LABEL"};

// The backend takes its settings by value, so a change to the settings member after construction
// does not reach the drives member; a test that needs other settings builds its own LinuxDrives.
// The runner and clock are shared, so replies added later do reach it. The folder is declared
// first and therefore outlives the backend that reads from it.
struct Rig {
  test::TempDir dir;
  std::shared_ptr<ScriptedRunner> runner = std::make_shared<ScriptedRunner>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  LinuxDriveSettings settings;
  std::unique_ptr<LinuxDrives> drives;

  // Fills in the settings completely before creating the backend, which keeps its own copy. With
  // as_root set, unmounting goes through umount instead of udisksctl.
  explicit Rig(const char* lsblk = kLsblkUdev, bool as_root = false) {
    // Bare names stand in for the tool paths because they become the first word of each command,
    // which is the word the scripted replies and calls_of are keyed on.
    settings.lsblk = "lsblk";
    settings.blkid = "blkid";
    settings.udisksctl = "udisksctl";
    settings.umount = "umount";
    settings.pkexec = "pkexec";
    settings.setup_helper = "/opt/lv/loomvault-drive-setup";
    settings.mountinfo = dir / "mountinfo";
    settings.swaps = dir / "swaps";
    // The temporary folder counts as a place for removable media; without it a volume mounted
    // below it would mark its disk as carrying the system, and set-up would refuse it.
    settings.mount_roots = {"/media", "/run/media", "/mnt", dir.path()};
    settings.unmount_with_umount = as_root;
    // The active swap area on sdf1 keeps the disk sdf out of the listing, although it is a
    // removable USB disk.
    dir.write("swaps", "Filename\tType\tSize\tUsed\tPriority\n/dev/sdf1  partition\t1956860\t0\t-2\n");
    mounts("");
    runner->on({"lsblk"}, ScriptedRunner::ok(lsblk));
    // Exit status 2 is how blkid says that it identified nothing. This is the reply for every
    // device unless a test scripts a fuller command line for a particular one.
    runner->on({"blkid"}, ScriptedRunner::fail(2));
    drives = std::make_unique<LinuxDrives>(settings, runner, clock);
  }
  // The mountinfo lines beyond the root file system and the system disk's.
  void mounts(const std::string& extra) {
    // Each call replaces the whole file, so extra lines from an earlier call are gone and an empty
    // argument means nothing more is mounted. The fixed line for 8:49 puts sdd1 at /srv/data,
    // outside the mount roots, which makes sdd a system disk despite its USB connection.
    dir.write("mountinfo",
              "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
              "25 22 259:1 / /boot/efi rw,relatime shared:5 - vfat /dev/nvme0n1p1 rw\n"
              "40 22 8:49 / /srv/data rw - ext4 /dev/sdd1 rw\n" +
                  extra);
  }
  std::vector<std::vector<std::string>> calls_of(const std::string& p) { return runner->calls_of(p); }
};

// Covers the choice of disks and the facts derived for them from one lsblk tree.
TEST(LinuxListing, DisksFromACapturedTree) {
  Rig rig;
  rig.mounts("60 22 8:17 / /media/u/MY\\040DRIVE rw,nosuid - vfat /dev/sdb1 rw\n");
  auto list = rig.drives->list_drives();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);  // sdb, sdc (hot-plugged), sdaa; not the system, crypt, swap, empty disks
  // The serial is the model with its trailing spaces cut, a bar and the size in bytes: "Flash Disk
  // " and 8004304896 give "Flash Disk|8004304896". The \040 in the mount line comes back as a
  // space in mountPath.
  EXPECT_EQ(
      drive_json((*list)[0]).dump(),
      R"({"id":"disk:1","diskNumber":1,"name":"Flash Disk","serial":"Flash Disk|8004304896",)"
      R"("sizeBytes":8004304896,"fileSystem":"FAT32","label":"MY DRIVE","mountPath":"/media/u/MY DRIVE",)"
      R"("singleMbrPartition":true,"verdict":"ready"})");
  // sdc is not marked removable, yet it is listed because it is hot-plugged. Its GPT table rules
  // out a single MBR partition, and with no line for 8:33 in mountinfo it has no mount path.
  EXPECT_EQ((*list)[1].id, "disk:2");
  EXPECT_EQ((*list)[1].file_system, "exFAT");
  EXPECT_FALSE((*list)[1].single_mbr_partition);
  EXPECT_FALSE((*list)[1].mount_path.has_value());
  // A disk formatted without a table is its own one partition.
  EXPECT_EQ((*list)[2].id, "disk:26");
  // FAT16 is reported as plain FAT; the FAT32 version keeps its number, as sdb shows.
  EXPECT_EQ((*list)[2].file_system, "FAT");
  EXPECT_EQ((*list)[2].label, "PLAIN");
  EXPECT_FALSE((*list)[2].single_mbr_partition);
  // blkid ran only for the disks of which lsblk knew neither a table nor a file system.
  EXPECT_EQ(rig.calls_of("blkid"),
            (std::vector<std::vector<std::string>>{{"blkid", "-p", "-o", "export", "/dev/sdg"},
                                                   {"blkid", "-p", "-o", "export", "/dev/sdaa"}}));
  EXPECT_EQ(rig.calls_of("lsblk"), std::vector<std::vector<std::string>>{kLsblkArgs});
}

TEST(LinuxListing, SystemPlacesSkipADisk) {
  // Mount roots match by whole path pieces: /mnt itself counts, while /mediax does not, although
  // it begins with the same letters as /media. In the last case one mount at /opt/x is enough to
  // drop the disk, even though its other mount is under /media.
  const std::pair<std::string, bool> cases[] = {
      {"60 22 8:17 / /media/u/X rw - vfat /dev/sdb1 rw\n", true},
      {"60 22 8:17 / /run/media/u/X rw - vfat /dev/sdb1 rw\n", true},
      {"60 22 8:17 / /mnt rw - vfat /dev/sdb1 rw\n", true},
      {"60 22 8:17 / /home/u/stick rw - vfat /dev/sdb1 rw\n", false},
      {"60 22 8:17 / /mediax rw - vfat /dev/sdb1 rw\n", false},
      {"60 22 8:17 / / rw - vfat /dev/sdb1 rw\n", false},
      {"60 22 8:17 / /media/u/X rw - vfat /dev/sdb1 rw\n61 22 8:17 / /opt/x rw - vfat /dev/sdb1 rw\n", false},
  };
  for (const auto& [line, listed] : cases) {
    Rig rig;
    rig.mounts(line);
    auto list = rig.drives->list_drives();
    ASSERT_TRUE(list.has_value());
    // When sdb is listed it comes first, before sdc. When it is dropped, disk:2 takes the first
    // place, so looking at the first entry is enough.
    EXPECT_EQ(!list->empty() && (*list)[0].id == "disk:1", listed) << line;
  }
}

// Here lsblk gives neither a table type nor a file system, so both the disk and its partition are
// probed. The disk's reply supplies the dos table, the partition's the type, version and label.
// The disk is still listed with hotplug false because it is marked removable.
TEST(LinuxListing, BlkidFillsWhatLsblkDoesNotKnow) {
  Rig rig(kLsblkNoUdev);
  rig.runner->on({"blkid", "-p", "-o", "export", "/dev/sdb"},
                 ScriptedRunner::ok("DEVNAME=/dev/sdb\nPTUUID=1\nPTTYPE=dos\n"));
  // blkid's export format escapes the space in the label with a backslash, which has to be removed
  // to give "MY STICK".
  rig.runner->on({"blkid", "-p", "-o", "export", "/dev/sdb1"},
                 ScriptedRunner::ok(
                     "DEVNAME=/dev/sdb1\nLABEL=MY\\ STICK\nVERSION=FAT32\nTYPE=vfat\nUSAGE=filesystem\n"));
  // The byte E9 on its own is not valid UTF-8, but it is a legal file name byte on Linux.
  rig.mounts("60 22 8:17 / /media/u/caf\xE9 rw - vfat /dev/sdb1 rw\n");
  auto list = rig.drives->list_drives();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  const Drive& d = (*list)[0];
  EXPECT_EQ(d.file_system, "FAT32");
  EXPECT_EQ(d.label, "MY STICK");
  EXPECT_TRUE(d.single_mbr_partition);
  EXPECT_EQ(d.verdict, DriveVerdict::ready);
  // The path keeps its raw byte so that it still opens the real folder. The JSON text must be
  // valid UTF-8, so there the byte becomes the replacement character EF BF BD, and that text
  // cannot be turned back into the path.
  EXPECT_EQ(d.mount_path->native(), "/media/u/caf\xE9");
  EXPECT_EQ(drive_json(d)["mountPath"], "/media/u/caf\xEF\xBF\xBD");
  auto path = rig.drives->drive_mount_path("disk:1");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->path.native(), "/media/u/caf\xE9");
  EXPECT_EQ(path->device, makedev(8, 17));  // the partition found mounted there
}

TEST(LinuxListing, FailuresAndOddOutput) {
  {
    Rig rig;
    // A tool that cannot be started and one that exits with an error produce the same detail text.
    rig.runner->on({"lsblk"}, ScriptedRunner::not_started());
    auto list = rig.drives->list_drives();
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().kind, K::Io);
    EXPECT_EQ(list.error().detail, "diskutil list failed");
  }
  {
    Rig rig;
    rig.runner->on({"lsblk"}, ScriptedRunner::fail(1, "lsblk: failed"));
    EXPECT_EQ(rig.drives->list_drives().error().detail, "diskutil list failed");
  }
  // When lsblk succeeds but prints something other than the expected JSON, the listing is empty
  // and not an error. This covers valid JSON of the wrong shape too, such as an object where the
  // array of devices belongs.
  for (const char* odd : {"not json", "[]", R"({"blockdevices":{}})", ""}) {
    Rig rig(odd);
    auto list = rig.drives->list_drives();
    ASSERT_TRUE(list.has_value()) << odd;
    EXPECT_TRUE(list->empty());
  }
  Rig rig;
  EXPECT_EQ(rig.drives->drive_mount_path("disk:1").error().kind, K::Gone);   // listed, not mounted
  EXPECT_EQ(rig.drives->drive_mount_path("disk:3").error().kind, K::Gone);   // not listed
  EXPECT_EQ(rig.drives->drive_mount_path("disk:01").error().kind, K::Gone);  // ids match as written
}

TEST(LinuxListing, SdNumbersMountinfoAndSwaps) {
  // The letters count like spreadsheet columns, less one: sdba is 2 * 26 + 1 - 1 = 52. A name with
  // no letters after sd, with a digit or capital, or with another prefix gives nothing, so
  // partitions such as sda1 are not taken for disks.
  const std::pair<std::string_view, std::optional<std::uint32_t>> names[] = {
      {"sda", 0},   {"sdz", 25}, {"sdaa", 26}, {"sdba", 52},   {"sd", {}},
      {"sda1", {}}, {"sdA", {}}, {"vda", {}},  {"nvme0n1", {}}};
  for (auto [n, want] : names) EXPECT_EQ(sd_disk_number(n), want) << n;
  // The octal escapes 134, 011 and 012 are backslash, tab and newline. A line with too few fields
  // is skipped without affecting the others.
  auto m = parse_mountinfo("36 35 8:17 / /media/a\\134b\\011c\\012d rw - vfat /dev/sdb1 rw\nshort line\n");
  ASSERT_EQ(m.count("8:17"), 1u);
  EXPECT_EQ(m.find("8:17")->second.native(), "/media/a\\b\tc\nd");
  // The heading line is not taken for an entry. Swap files are returned along with partitions,
  // their names unescaped in the same way.
  EXPECT_EQ(parse_swaps("Filename Type\n/dev/sdb2 partition 1 0 -2\n/swap\\040file file 1 0 -3\n"),
            (std::vector<std::string>{"/dev/sdb2", "/swap file"}));
}

// The set-up: the disk listed as disk:1 is sdb, 8004304896 bytes, mounted until unmounted.
struct SetupRig : Rig {
  // Counts the mount requests made through udisksctl, including those that fail.
  int mount_tries = 0;
  // The first request that succeeds, counting from 1; a value beyond the backend's number of tries
  // means the volume does not mount. The reply reads it when it runs, so a test may set it after
  // construction.
  int mount_at_try = 1;
  std::filesystem::path volume;

  // The replies capture this rig by address, so it must stay where it was built while the backend
  // can still call them.
  explicit SetupRig(const char* lsblk = kLsblkUdev) : Rig(lsblk) {
    volume = dir / "MYDRIVE";
    std::filesystem::create_directories(volume);
    mounts("60 22 8:17 / /media/u/OLD rw - vfat /dev/sdb1 rw\n");
    // Success also takes sdb1 out of mountinfo, so the backend's wait for the new volume cannot be
    // satisfied by the old mount.
    runner->on({"udisksctl", "unmount"}, [this](const ScriptedRunner::Call&) {
      mounts("");
      return ScriptedRunner::ok("Unmounted /dev/sdb1.\n");
    });
    runner->on({"udisksctl", "mount"}, [this](const ScriptedRunner::Call&) {
      if (++mount_tries < mount_at_try)
        return ScriptedRunner::fail(1, "Error looking up object for device\n");
      // A successful request puts the partition at the volume folder, where the backend's next
      // look at mountinfo finds it and where it then creates the skeleton.
      mounts("61 22 8:17 / " + volume.native() + " rw - vfat /dev/sdb1 rw\n");
      return ScriptedRunner::ok();
    });
    runner->on({settings.setup_helper}, ScriptedRunner::ok());
  }
  // The defaults agree with the listed sdb, so a test changes just the argument it is about.
  std::expected<std::uint64_t, DriveError> format(std::string serial = "Flash Disk|8004304896",
                                                  std::uint64_t size = 8004304896,
                                                  std::string label = "my drive",
                                                  std::vector<std::string> skeleton = {"EMB", "EMB/Embf"}) {
    return drives->format_drive(1, serial, size, label, skeleton);
  }
};

// Builds the expected command with the helper's own argument function, so tests check the values
// passed and not how they are laid out. The label "my drive" is expected as "MYDRIVE", and the
// last number is the cap of 32 GiB, 32 * 1073741824 = 34359738368 bytes.
std::vector<std::string> helper_call(const std::string& helper, std::uint64_t size = 8004304896) {
  std::vector<std::string> argv{helper};
  auto a =
      setup_helper::arguments("sdb", "Flash Disk|" + std::to_string(size), size, "MYDRIVE", 34359738368ULL);
  argv.insert(argv.end(), a.begin(), a.end());
  return argv;
}

TEST(LinuxSetup, UnmountsRunsTheHelperWaitsAndMakesTheSkeleton) {
  SetupRig rig;
  rig.mount_at_try = 2;  // udisks mounts it at its second request: the third look finds it
  // Of these folders the first two are made. The others contain an empty or ".." piece: "/abs"
  // begins with an empty one and "a//b" has one in the middle. They are skipped without failing
  // the set-up.
  auto r = rig.format("Flash Disk|8004304896", 8004304896, "my drive",
                      {"EMB", "EMB/Embf", "../x", "/abs", "a//b", ""});
  ASSERT_TRUE(r.has_value()) << static_cast<int>(r.error().kind);
  // The size returned is the whole disk's, since 8004304896 is below the cap.
  EXPECT_EQ(*r, 8004304896u);
  EXPECT_EQ(rig.calls_of("udisksctl").front(),
            (std::vector<std::string>{"udisksctl", "unmount", "-b", "/dev/sdb1", "--no-user-interaction"}));
  EXPECT_EQ(rig.calls_of(rig.settings.setup_helper),
            std::vector<std::vector<std::string>>{helper_call(rig.settings.setup_helper)});
  EXPECT_TRUE(rig.calls_of("pkexec").empty());
  // Mounted at the third look: two waits of 500 ms.
  EXPECT_EQ(rig.clock->sleeps(), (std::vector<Clock::Duration>(2, std::chrono::milliseconds(500))));
  EXPECT_TRUE(std::filesystem::is_directory(rig.volume / "EMB" / "Embf"));
  // This is where "../x" would have landed, one level above the volume.
  EXPECT_FALSE(std::filesystem::exists(rig.dir / "x"));
  // A refused folder is skipped as a whole; not even its valid first piece is created.
  EXPECT_FALSE(std::filesystem::exists(rig.volume / "a"));
  // The disk's slot is free again once the set-up has ended, so later work on it is not refused as
  // busy.
  EXPECT_FALSE(rig.drives->disk_slots().is_taken(1));
}

TEST(LinuxSetup, ALargeDriveGetsTheCap) {
  std::string big = kLsblkUdev;
  // The first match is the size of the disk sdb itself; the 10 is the length of the number
  // replaced. The serial contains the size, so the request below has to change with it.
  big.replace(big.find("8004304896"), 10, "64023257088");
  SetupRig rig(big.c_str());
  auto r = rig.format("Flash Disk|64023257088", 64023257088ULL, "my drive");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 34359738368u);
  // The helper is still told the disk's full size, with the cap as a separate argument; just the
  // returned size is reduced to the cap.
  EXPECT_EQ(rig.calls_of(rig.settings.setup_helper).at(0),
            helper_call(rig.settings.setup_helper, 64023257088ULL));
}

TEST(LinuxSetup, RefusalsBeforeAnythingIsWritten) {
  struct Case {
    std::uint32_t disk;
    std::string serial;
    std::uint64_t size;
    K kind;
  };
  // Model and size must both match the disk as it is listed now. In the third case serial and size
  // agree with each other but are one byte off the real disk, which still counts as changed. The
  // card reader matches exactly and is refused for its size of zero; number 9 would be sdj, which
  // lsblk does not list.
  const Case cases[] = {
      {1, "Other Disk|8004304896", 8004304896, K::Changed},
      {1, "Flash Disk|8004304896", 8004304897, K::Changed},
      {1, "Flash Disk|8004304897", 8004304897, K::Changed},
      {3, "Boot Stick|16008609792", 16008609792, K::NotRemovable},  // mounted at /srv/data
      {6, "Card Reader|0", 0, K::NotRemovable},
      {9, "X|1", 1, K::Gone},
  };
  for (const auto& c : cases) {
    SetupRig rig;
    auto r = rig.drives->format_drive(c.disk, c.serial, c.size, "x", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.kind) << c.disk << " " << c.serial;
    EXPECT_TRUE(rig.calls_of(rig.settings.setup_helper).empty());
    // The refusal comes before unmounting as well, so a wrong request leaves the disk's mounts
    // alone.
    EXPECT_TRUE(rig.calls_of("udisksctl").empty());
  }
  SetupRig held;
  // The slot is held for as long as this variable lives. No command at all is run meanwhile, so
  // the slot is checked even before the disks are read.
  auto slot = held.drives->disk_slots().try_take(1);
  EXPECT_EQ(held.format().error().kind, K::Busy);
  EXPECT_TRUE(held.runner->calls().empty());
}

TEST(LinuxSetup, HelperOutcomesAndTheAdministratorRetry) {
  using R = ScriptedRunner;
  // One run of the helper, the administrator run if one should follow, and the outcome; no kind
  // means success.
  struct Case {
    const char* what;
    R::Reply first;
    std::optional<R::Reply> admin;  // nothing: no administrator run expected
    std::optional<K> kind;
    std::string detail;
  };
  // A busy or changed disk and a helper that cannot start are final after the first run. Other
  // failures, whatever their exit status, lead to one retry through pkexec. Busy wording is
  // recognised regardless of case. After the retry, a dismissed or cancelled prompt is
  // PermissionDenied, and other failures take the last line of the text in lower case as detail,
  // or a fixed text when there is none.
  const Case cases[] = {
      {"busy", R::fail(1, "sfdisk: cannot open /dev/sdb: Device or resource busy\n"), {}, K::Busy, ""},
      {"in use", R::fail(1, "", "The disk is IN USE\n"), {}, K::Busy, ""},
      {"helper busy", R::fail(setup_helper::kBusy, "the disk is busy"), {}, K::Busy, ""},
      {"changed", R::fail(setup_helper::kChanged, "the disk has changed"), {}, K::Changed, ""},
      {"not started", R::not_started(), {}, K::Io, ""},
      {"admin ok", R::fail(setup_helper::kNoRights, "permission denied"), R::ok(), {}, ""},
      {"dismissed", R::fail(setup_helper::kNoRights),
       R::fail(126, "Error executing command as another user: Request dismissed\n"), K::PermissionDenied, ""},
      {"cancelled text", R::fail(1), R::fail(1, "User Canceled.\n"), K::PermissionDenied, ""},
      {"not authorized", R::fail(1),
       R::fail(127, "Error executing command as another user: Not authorized\r\n"), K::FormatFailed, ""},
      {"last line", R::fail(1), R::fail(1, "mkfs.fat 4.2\nmkfs.fat: Unable To Write\n"), K::FormatFailed,
       "mkfs.fat: unable to write"},
      {"empty", R::fail(1), R::fail(1, ""), K::FormatFailed, "diskutil failed"},
      {"admin changed", R::fail(1), R::fail(setup_helper::kChanged, "the disk has changed"), K::Changed, ""},
      {"no pkexec", R::fail(1), R::not_started(), K::Io, ""},
  };
  for (const auto& c : cases) {
    SetupRig rig;
    rig.runner->on({rig.settings.setup_helper}, c.first);
    if (c.admin) rig.runner->on({"pkexec"}, *c.admin);
    auto r = rig.format();
    if (c.kind) {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error().kind, *c.kind) << c.what;
      // Cases with an empty detail leave it unchecked here; the one for "not authorized" is
      // checked after the loop.
      if (*c.kind == K::FormatFailed && !c.detail.empty()) {
        EXPECT_EQ(r.error().detail, c.detail) << c.what;
      }
    } else {
      EXPECT_TRUE(r.has_value()) << c.what;
    }
    auto admin_calls = rig.calls_of("pkexec");
    // Proves both that the retry happens once where it is expected and that the user is not asked
    // for rights where it could not help.
    EXPECT_EQ(admin_calls.size(), c.admin ? 1u : 0u) << c.what;
    if (c.admin) {
      // The retry repeats the same helper command with pkexec in front, so both runs act on the
      // same disk, serial, size and label.
      auto want = helper_call(rig.settings.setup_helper);
      want.insert(want.begin(), "pkexec");
      EXPECT_EQ(admin_calls.at(0), want) << c.what;
    }
  }
  SetupRig rig;
  rig.runner->on({rig.settings.setup_helper}, R::fail(1));
  rig.runner->on({"pkexec"}, R::fail(127, "Error executing command as another user: Not authorized\r\n"));
  // The carriage return before the line end is stripped too, and does not end up in the message.
  EXPECT_EQ(rig.format().error().detail, "error executing command as another user: not authorized");
}

TEST(LinuxSetup, TheVolumeThatNeverMountsAfterFortyTries) {
  SetupRig rig;
  // Far beyond the 40 requests the backend makes, so every one of them fails. With waits of 500 ms
  // it gives up after 20 seconds on the clock.
  rig.mount_at_try = 1000;
  auto r = rig.format();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), DriveError::format_failed("the new volume did not mount after setting up"));
  EXPECT_EQ(rig.clock->sleeps().size(), 40u);
  EXPECT_EQ(rig.mount_tries, 40);
}

// A refused unmount must stop the set-up before the helper writes to a disk still in use.
TEST(LinuxSetup, UnmountRefusedIsBusy) {
  SetupRig rig;
  rig.runner->on({"udisksctl", "unmount"},
                 ScriptedRunner::fail(1, "Error unmounting /dev/sdb1: target is busy\n"));
  EXPECT_EQ(rig.format().error().kind, K::Busy);
  EXPECT_TRUE(rig.calls_of(rig.settings.setup_helper).empty());
  // The second attempt uses the same rig: the failed unmount left sdb1 in mountinfo, so it is
  // tried again. Getting Io here and not Busy also shows that the first failure gave the disk's
  // slot back.
  rig.runner->on({"udisksctl", "unmount"}, ScriptedRunner::not_started());
  EXPECT_EQ(rig.format().error().kind, K::Io);
}

// Partitions are unmounted by their own device, then the whole disk is powered off; the order
// matters because powering off a mounted disk could lose data not yet written.
TEST(LinuxEject, UnmountsEveryVolumeThenPowersOff) {
  Rig rig;
  rig.mounts("60 22 8:17 / /media/u/X rw - vfat /dev/sdb1 rw\n");
  rig.runner->on({"udisksctl"}, ScriptedRunner::ok());
  ASSERT_TRUE(rig.drives->eject_drive("disk:1").has_value());
  EXPECT_EQ(rig.calls_of("udisksctl"),
            (std::vector<std::vector<std::string>>{
                {"udisksctl", "unmount", "-b", "/dev/sdb1", "--no-user-interaction"},
                {"udisksctl", "power-off", "-b", "/dev/sdb", "--no-user-interaction"}}));

  // As root, umount is given the mount path and not the device. Its failure ends the eject as
  // busy, and the disk is not powered off.
  Rig root(kLsblkUdev, true);
  root.mounts("60 22 8:17 / /media/u/X rw - vfat /dev/sdb1 rw\n");
  root.runner->on({"umount"}, ScriptedRunner::fail(32, "umount: /media/u/X: target is busy.\n"));
  EXPECT_EQ(root.drives->eject_drive("disk:1").error().kind, K::Busy);
  EXPECT_EQ(root.calls_of("umount"), (std::vector<std::vector<std::string>>{{"umount", "/media/u/X"}}));
  EXPECT_TRUE(root.calls_of("udisksctl").empty());

  EXPECT_EQ(rig.drives->eject_drive("disk:9").error().kind, K::Gone);
  // The id is compared as text, so "+1" is not read as the number 1.
  EXPECT_EQ(rig.drives->eject_drive("disk:+1").error().kind, K::Gone);
  auto slot = rig.drives->disk_slots().try_take(1);
  EXPECT_EQ(rig.drives->eject_drive("disk:1").error().kind, K::Busy);
}

TEST(LinuxClean, SweepsTheMountedDrive) {
  Rig rig;
  test::TempDir volume;
  volume.write(".DS_Store", "x");
  volume.write("design.pes", "x");
  rig.mounts("60 22 8:17 / " + volume.path().native() + " rw - vfat /dev/sdb1 rw\n");
  // This volume lies outside the rig's own folder, so it needs its own mount root. The rig's
  // backend already holds a copy of the old settings, hence the new one below.
  rig.settings.mount_roots.push_back(volume.path());
  LinuxDrives drives(rig.settings, rig.runner, rig.clock);
  {
    // The inner block ends the slot's life before the second call; while it is held, the sweep is
    // refused and no file is touched.
    auto slot = drives.disk_slots().try_take(1);
    EXPECT_EQ(drives.clean_drive("disk:1", false).error().kind, K::Busy);
    EXPECT_TRUE(std::filesystem::exists(volume / ".DS_Store"));
  }
  auto r = drives.clean_drive("disk:1", false);
  ASSERT_TRUE(r.has_value());
  // With remove_non_designs false, the one file removed is .DS_Store; the design stays.
  EXPECT_EQ(*r, (SweepCounts{1, 0}));
  EXPECT_TRUE(std::filesystem::exists(volume / "design.pes"));
  EXPECT_EQ(drives.clean_drive("disk:2", false).error().kind, K::Gone);  // listed, not mounted
}

}  // namespace
}  // namespace lv
