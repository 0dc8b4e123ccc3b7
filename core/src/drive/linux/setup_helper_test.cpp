// The set-up helper and the unmount with the real tools: sfdisk and mkfs.fat on image files
// (and, as root, on a loop device), presented to the helper as a USB disk through a test tool
// folder. Nothing here opens a disk of the machine: every device is an image made by the test.
#include "drive/linux/setup_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>

#include "child_process.hpp"
#include "drive/linux/linux_drives.hpp"
#include "temp_dir.hpp"
#include "util/process.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
// Equals 67108864 sectors of 512 bytes with no remainder, so the cap test can expect an exact
// partition length.
constexpr std::uint64_t kCap = 34359738368ULL;

bool have(const char* tool) { return ::access(tool, X_OK) == 0; }

// Returns fewer than n bytes at the end of the file and an empty string if the file cannot be
// opened, so callers that index the result check its size first.
std::string read_at(const fs::path& file, std::uint64_t offset, std::size_t n) {
  std::ifstream in(file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

// Reads four bytes, lowest first: 00 08 00 00 gives 2048. The casts through unsigned char stop
// bytes from 0x80 up from being sign-extended into the higher bits. The caller must make sure that
// at + 3 lies inside the string.
std::uint32_t le32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// A tool folder that shows `device` as the USB disk sdb of `size` bytes.
struct Tools {
  test::TempDir dir;
  // The device number ties the disk in the listing to lines in mountinfo, so a mount passed in
  // `mounts` must carry the same maj_min to count as a mount of sdb.
  Tools(const fs::path& device, std::uint64_t size, const std::string& maj_min = "8:16",
        const std::string& mounts = "") {
    fs::create_directories(dir / "dev");
    fs::create_symlink(device, dir / "dev" / "sdb");
    dir.write("lsblk.json",
              R"({"blockdevices":[{"name":"sdb","maj:min":")" + maj_min +
                  R"(","type":"disk","tran":"usb","rm":true,"hotplug":true,"size":)" + std::to_string(size) +
                  R"(,"model":"Test Disk","pttype":null,"fstype":null,"fsver":null,"label":null}]})");
    // Finds the listing beside the script itself, so the working directory of the caller does not
    // matter.
    script("lsblk", "cat \"$(dirname \"$0\")/lsblk.json\"");
    script("blkid", "exit 2");
    // Refuses every time, so a disk shown as mounted ends in kBusy for root as well, where the
    // helper first tries to unmount it.
    script("umount", "echo 'umount: target is busy.' >&2; exit 32");
    script("udisksctl", "exit 0");
    // The root file system has another device number, 254:1, so this line alone leaves sdb
    // unmounted.
    dir.write("mountinfo", "22 1 254:1 / / rw - ext4 /dev/vda1 rw\n" + mounts);
    dir.write("swaps", "Filename Type Size Used Priority\n");
    dir.write("mount-roots", "/media\n" + dir.path().native() + "\n");
  }
  // The files are started as programs, so each needs its execute bit as well as the shell line.
  void script(const std::string& name, const std::string& body) {
    dir.write(name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(dir / name, fs::perms::owner_all);
  }
};

struct HelperRun {
  int exit_code;
  std::string err;
};

// Builds the command line with the same function as the backend, so the builder and the parser in
// run are tested against each other. The environment variable must stay set until the child has
// ended. A helper that cannot be started gives -2, which is none of the Exit values.
HelperRun run_helper(const Tools& tools, const std::string& serial, std::uint64_t size,
                     const std::string& label) {
  test::ScopedEnv env("LOOMVAULT_TEST_DRIVE_TOOLS", tools.dir.path().native());
  std::vector<std::string> argv{LV_DRIVE_SETUP_HELPER};
  auto a = setup_helper::arguments("sdb", serial, size, label, kCap);
  argv.insert(argv.end(), a.begin(), a.end());
  auto r = process::system_runner()->run(argv);
  if (!r) return {-2, r.error().error.message()};
  return {r->exit_code, r->err};
}

fs::path make_image(const test::TempDir& dir, std::uint64_t size) {
  fs::path image = dir / "disk.img";
  { std::ofstream(image, std::ios::binary).put('\0'); }
  fs::resize_file(image, size);
  return image;
}

// Checks the raw bytes of the MBR and the FAT32 boot sector. The label may have at most 11
// characters, or the padding length would wrap. A failed ASSERT leaves only this function, not the
// calling test.
void expect_fat32_image(const fs::path& image, std::uint64_t part_sectors, const std::string& label) {
  const std::string mbr = read_at(image, 0, 512);
  ASSERT_EQ(mbr.size(), 512u);
  EXPECT_EQ(static_cast<unsigned char>(mbr[510]), 0x55);
  EXPECT_EQ(static_cast<unsigned char>(mbr[511]), 0xAA);
  EXPECT_EQ(static_cast<unsigned char>(mbr[446 + 4]), 0x0C);  // FAT32 with LBA
  // The first partition entry starts at byte 446; its start sector is at offset 8 and its sector
  // count at offset 12, both little-endian.
  EXPECT_EQ(le32(mbr, 446 + 8), 2048u);
  EXPECT_EQ(le32(mbr, 446 + 12), part_sectors);
  EXPECT_EQ(mbr.substr(462, 48), std::string(48, '\0'));  // no other partition
  // The partition starts at 2048 * 512 = 1048576 bytes. In its boot sector the label fills 11
  // bytes from 71, padded with spaces, and the file system type 8 bytes from 82.
  const std::string boot = read_at(image, 2048 * 512, 512);
  EXPECT_EQ(boot.substr(82, 8), "FAT32   ");
  EXPECT_EQ(boot.substr(71, 11), (label + std::string(11 - label.size(), ' ')));
}

class SetupHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef LV_TEST_HOOKS
    GTEST_SKIP() << "the helper reads the test tool folder only in builds with test hooks";
#endif
    // A skip in SetUp also keeps the test body from running, so a machine without the tools
    // reports skipped tests, not failures.
    if (!have("/usr/sbin/sfdisk") || !have("/usr/sbin/mkfs.fat") || !have("/usr/sbin/fsck.fat"))
      GTEST_SKIP() << "sfdisk or dosfstools missing (tools/bootstrap installs them)";
  }
};

TEST_F(SetupHelperTest, MakesOneFat32PartitionOnAnImage) {
  test::TempDir dir;
  const std::uint64_t size = 100ULL << 20;
  fs::path image = make_image(dir, size);
  Tools tools(image, size);
  auto r = run_helper(tools, "Test Disk|" + std::to_string(size), size, "my drive");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // 104857600 / 512 = 204800 sectors, less the 2048 before the partition, leaves 202752.
  const std::uint64_t part_sectors = size / 512 - 2048;
  expect_fat32_image(image, static_cast<std::uint32_t>(part_sectors), "MYDRIVE");
  // A clean file system, checked on a copy of the partition.
  fs::path part = dir / "part.img";
  {
    // The inner scope closes both streams, so the copy is fully written before fsck.fat reads it.
    std::ifstream in(image, std::ios::binary);
    in.seekg(2048 * 512);
    std::ofstream out(part, std::ios::binary);
    out << in.rdbuf();
  }
  auto fsck = process::system_runner()->run({"/usr/sbin/fsck.fat", "-n", part.native()});
  ASSERT_TRUE(fsck.has_value());
  EXPECT_EQ(fsck->exit_code, 0) << fsck->out << fsck->err;
}

TEST_F(SetupHelperTest, ADiskAboveTheCapGetsExactlyTheCap) {
  test::TempDir dir;
  // The extra 64 MiB leaves 67237888 sectors after the start, more than the cap's 67108864, so the
  // cap and not the end of the disk sets the length.
  const std::uint64_t size = kCap + (64ULL << 20);
  fs::path image = make_image(dir, size);  // sparse
  Tools tools(image, size);
  auto r = run_helper(tools, "Test Disk|" + std::to_string(size), size, "BIG");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_fat32_image(image, static_cast<std::uint32_t>(kCap / 512), "BIG");
}

TEST_F(SetupHelperTest, WritesNothingUnlessTheDiskIsStillTheSameFreeDisk) {
  test::TempDir dir;
  const std::uint64_t size = 100ULL << 20;
  fs::path image = make_image(dir, size);
  const std::string serial = "Test Disk|" + std::to_string(size);
  struct Case {
    const char* what;
    std::string serial;
    std::uint64_t listed_size;  // what lsblk says
    std::uint64_t asked_size;
    std::string mounts;
    int exit_code;
  };
  // With size + 512 the listing and the request agree, so only the measured length of the image
  // can refuse the disk. The last two rows differ in the mount point alone: /media is among the
  // mount roots and gives kBusy, while /home is not and must be refused earlier, as kChanged.
  const Case cases[] = {
      {"other serial", "Other|" + std::to_string(size), size, size, "", setup_helper::kChanged},
      {"other size", "Test Disk|" + std::to_string(size + 512), size + 512, size + 512, "",
       setup_helper::kChanged},
      {"device smaller than listed", "Test Disk|" + std::to_string(size + 512), size + 512, size + 512, "",
       setup_helper::kChanged},
      {"mounted", serial, size, size, "60 22 8:16 / /media/x rw - vfat /dev/sdb rw\n", setup_helper::kBusy},
      {"mounted outside", serial, size, size, "60 22 8:16 / /home/x rw - vfat /dev/sdb rw\n",
       setup_helper::kChanged},
  };
  // The cases share one image, so its first sector must still be all zeros after each of them.
  for (const auto& c : cases) {
    Tools tools(image, c.listed_size, "8:16", c.mounts);
    auto r = run_helper(tools, c.serial, c.asked_size, "X");
    EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
    EXPECT_EQ(read_at(image, 0, 512), std::string(512, '\0')) << c.what;
  }
  // The counterpart of the refusals: the same image with matching values is accepted, so the cases
  // above failed for their own reasons and not because of the set-up.
  Tools tools(image, size);
  auto usage = run_helper(tools, serial, size, "X");
  ASSERT_EQ(usage.exit_code, 0);  // the same disk, free: written
  // One pair is well formed but leaves four options out, so it fails on the number of options.
  auto bad = process::system_runner()->run({LV_DRIVE_SETUP_HELPER, "--name", "sdb"});
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->exit_code, setup_helper::kUsage);
}

// Attaches an image to a free loop device for the lifetime of the object. An empty device means
// that attaching failed, and then the destructor has nothing to detach. Declare it after the
// TempDir that holds the image, so that it is detached before the folder object is destroyed.
struct Loop {
  std::string device;
  explicit Loop(const fs::path& image) {
    auto r = process::system_runner()->run({"/usr/sbin/losetup", "--find", "--show", image.native()});
    // losetup prints the device path and a newline, which must not become part of the path.
    if (r && r->success() && !r->out.empty()) device = r->out.substr(0, r->out.find('\n'));
  }
  ~Loop() {
    if (!device.empty()) (void)process::system_runner()->run({"/usr/sbin/losetup", "-d", device});
  }
};

std::string maj_min_of(const std::string& device) {
  struct stat st {};
  if (::stat(device.c_str(), &st) != 0) return "";
  // st_rdev is the number of the device that the node stands for; st_dev would name the file
  // system holding the node.
  return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
}

TEST_F(SetupHelperTest, OnALoopDeviceAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "loop devices need root";
  test::TempDir dir;
  const std::uint64_t size = 100ULL << 20;
  fs::path image = make_image(dir, size);
  Loop loop(image);
  if (loop.device.empty()) GTEST_SKIP() << "no loop device available";
  // A real block device takes the path that asks the kernel for sector size and capacity, which
  // image files skip. The true device number replaces the default 8:16.
  Tools tools(loop.device, size, maj_min_of(loop.device));
  auto r = run_helper(tools, "Test Disk|" + std::to_string(size), size, "LOOP");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_fat32_image(image, static_cast<std::uint32_t>(size / 512 - 2048), "LOOP");
}

TEST(LinuxUnmount, ABusyVolumeIsBusyAndAFreeOneEjects) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  if (!have("/usr/sbin/mkfs.ext4")) GTEST_SKIP() << "mkfs.ext4 missing";
  test::TempDir dir;
  const std::uint64_t size = 32ULL << 20;
  fs::path image = make_image(dir, size);
  auto mk = process::system_runner()->run({"/usr/sbin/mkfs.ext4", "-q", "-F", image.native()});
  ASSERT_TRUE(mk && mk->success());
  Loop loop(image);
  if (loop.device.empty()) GTEST_SKIP() << "no loop device available";
  // The child keeps the mount and the changes of working directory out of the test process. It
  // reports by status: 78 means no mount was possible and becomes a skip, while 1, 2, 3 and 79
  // name the step that failed.
  const int status = test::in_child(true, [&] {
    fs::path mnt = dir / "mnt";
    fs::create_directories(mnt);
    if (::mount(loop.device.c_str(), mnt.c_str(), "ext4", 0, nullptr) != 0) return 78;
    Tools tools(loop.device, size, maj_min_of(loop.device));
    // Sets the paths directly instead of through the environment, so this test does not depend on
    // test hooks. The listing is made up, but umount and the mount table are the real ones.
    LinuxDriveSettings s = default_linux_drive_settings();
    s.lsblk = (tools.dir / "lsblk").native();
    s.blkid = (tools.dir / "blkid").native();
    s.udisksctl = (tools.dir / "udisksctl").native();
    s.umount = "/usr/bin/umount";
    s.dev_dir = tools.dir / "dev";
    s.mountinfo = "/proc/self/mountinfo";
    s.mount_roots = {dir.path()};
    s.unmount_with_umount = true;
    LinuxDrives drives(s, process::system_runner(), system_clock());
    int open_fd = ::open((mnt / "open.txt").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    // A working directory inside the mount keeps it busy, as does the open file. Both have to be
    // given up before the second eject can succeed.
    if (::chdir(mnt.c_str()) != 0) return 79;
    auto busy = drives.eject_drive("disk:1");
    if (busy || busy.error().kind != DriveError::Kind::Busy) return 1;
    if (::chdir("/") != 0) return 79;
    ::close(open_fd);
    auto ok = drives.eject_drive("disk:1");
    if (!ok) return 2;
    if (drives.drive_mount_path("disk:1").has_value()) return 3;  // no longer mounted
    return 0;
  });
  if (status == test::kCannotSetUp || status == 78)
    GTEST_SKIP() << "no private mount namespace or ext4 mount here";
  EXPECT_EQ(status, 0);
}

// The README's recipe: an ordinary folder shown as a mounted USB drive through the test tool
// folder, read by the backend with the settings of this system.
TEST(TestDriveTools, PresentAFolderAsAMountedDrive) {
#ifndef LV_TEST_HOOKS
  GTEST_SKIP() << "the test tool folder is read only in builds with test hooks";
#endif
  test::TempDir tools;
  test::TempDir stick;
  // One file that cleaning should remove and one that it must keep.
  stick.write(".DS_Store", "x");
  stick.write("design.pes", "x");
  tools.write(
      "lsblk",
      "#!/bin/sh\ncat <<'EOF'\n"
      R"({"blockdevices":[{"name":"sdb","maj:min":"8:16","type":"disk","tran":"usb","rm":true,"size":8004304896,)"
      R"("model":"Test Disk","pttype":"dos","children":[{"name":"sdb1","maj:min":"8:17","type":"part",)"
      R"("size":8003256320,"fstype":"vfat","fsver":"FAT32","label":"STICK"}]}]})"
      "\nEOF\n");
  tools.write("udisksctl", "#!/bin/sh\nexit 0\n");
  fs::permissions(tools / "lsblk", fs::perms::owner_all);
  fs::permissions(tools / "udisksctl", fs::perms::owner_all);
  fs::copy_file(tools / "udisksctl", tools / "umount");  // root unmounts with umount
  // The number 8:17 matches sdb1 in the listing, which makes the folder that partition's mount
  // point.
  tools.write("mountinfo", "60 1 8:17 / " + stick.path().native() + " rw - vfat /dev/sdb1 rw\n");
  // The root is the parent folder, so the mount point lies directly below an accepted root.
  tools.write("mount-roots", stick.path().parent_path().native() + "\n");
  test::ScopedEnv env("LOOMVAULT_TEST_DRIVE_TOOLS", tools.path().native());
  LinuxDrives drives(default_linux_drive_settings(), process::system_runner(), system_clock());
  auto list = drives.list_drives();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, "disk:1");
  EXPECT_EQ((*list)[0].verdict, DriveVerdict::ready);
  EXPECT_EQ((*list)[0].mount_path, stick.path());
  auto cleaned = drives.clean_drive("disk:1", false);
  ASSERT_TRUE(cleaned.has_value());
  EXPECT_EQ(cleaned->removed, 1u);
  EXPECT_TRUE(fs::exists(stick / "design.pes"));
  // The scripts only report success and mountinfo is a fixed file, so this checks that eject
  // accepts the tools' answer, not that anything was unmounted.
  EXPECT_TRUE(drives.eject_drive("disk:1").has_value());
}

}  // namespace
}  // namespace lv
