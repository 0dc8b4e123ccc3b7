/*
 * Erases one USB disk and gives it a single FAT32 partition, after proving that it is still the
 * disk the caller meant. The run function parses its options, finds the disk in a fresh listing,
 * compares it with the expected serial and size, and clears or refuses mounts. It then opens the
 * device itself to measure it, and only after that do sfdisk and mkfs.fat write, in that order.
 * Each refusal before sfdisk leaves the disk's contents alone, and the exit status tells the
 * caller which kind it was.
 */
#include "drive/linux/setup_helper.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "drive/linux/linux_drives.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace lv::setup_helper {
namespace {

constexpr std::uint64_t kStartSector = 2048;

// The view need not end in a null byte, so its length goes to the format as a precision.
int fail(int code, std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  return code;
}

// Takes the whole string or nothing: "100x" stops early, "-1" and an empty string do not parse,
// and a value above 64 bits is out of range, so all four give nullopt.
std::optional<std::uint64_t> number(const std::string& s) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Passes a failed tool's own message on, so that the caller sees why.
int tool_failed(const std::string& tool, const std::expected<process::Result, process::StartError>& r) {
  if (!r) return fail(kFailed, tool + " could not be started: " + r.error().error.message());
  if (!r->err.empty()) std::fwrite(r->err.data(), 1, r->err.size(), stderr);
  if (!r->err.empty() && !r->err.ends_with('\n')) std::fputc('\n', stderr);
  if (r->err.empty()) return fail(kFailed, tool + " failed");
  return kFailed;
}

}  // namespace

std::vector<std::string> arguments(const std::string& name, const std::string& serial,
                                   unsigned long long size, const std::string& label,
                                   unsigned long long cap) {
  return {"--name", name,    "--serial",         serial, "--size", std::to_string(size), "--label",
          label,    "--cap", std::to_string(cap)};
}

int run(int argc, char** argv) {
  std::map<std::string, std::string> args;
  // A repeated option overwrites its earlier value, so the last one counts. Five pairs make argc
  // 11 with the program name; an even argc means an option without a value.
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || args.size() != 5 || !args.contains("--name") || !args.contains("--serial") ||
      !args.contains("--size") || !args.contains("--label") || !args.contains("--cap"))
    return fail(
        kUsage,
        "usage: loomvault-drive-setup --name DISK --serial SERIAL --size BYTES --label LABEL --cap BYTES");
  const std::string name = args["--name"];
  const std::string serial = args["--serial"];
  const auto size = number(args["--size"]);
  const auto cap = number(args["--cap"]);
  if (!size || !cap || !sd_disk_number(name)) return fail(kUsage, "unreadable arguments");
  const std::string label = setup_volume_label(args["--label"]);

  LinuxDrives drives(default_linux_drive_settings(), process::system_runner(), system_clock());
  const LinuxDriveSettings& s = drives.settings();
  auto runner = process::system_runner();

  // Reads the listing afresh on each call. A failed read and a missing name both give nullopt,
  // which same_disk reports as a disk that is gone.
  auto find_disk = [&]() -> std::optional<DiskInfo> {
    auto disks = drives.read_disks();
    if (!disks) return std::nullopt;
    for (auto& d : *disks)
      if (d.info.device_identifier == name) return std::move(d.info);
    return std::nullopt;
  };

  auto same_disk = [&](const std::optional<DiskInfo>& d) -> int {
    if (!d) return fail(kChanged, "the disk is gone");
    if (!is_usb_drive(*d)) return fail(kChanged, "the disk is not a USB drive");
    if (disk_serial(*d) != serial || d->size != *size) return fail(kChanged, "the disk has changed");
    return kOk;
  };

  auto disk = find_disk();
  if (int code = same_disk(disk); code != kOk) return code;
  // With administrator rights the helper unmounts what is still mounted itself (only ever the
  // volumes of the USB disk just checked).
  if (::geteuid() == 0) {
    bool unmounted = false;
    for (const auto& p : disk->partitions) {
      if (!p.mount_point) continue;
      auto r = runner->run({s.umount, p.mount_point->native()});
      if (!r || !r->success()) return fail(kBusy, "the disk is busy: a volume cannot be unmounted");
      unmounted = true;
    }
    // The old snapshot still carries the mount points, so without a new reading the mount check
    // below would answer kBusy after a successful unmount. The new reading must pass the identity
    // check too.
    if (unmounted) {
      disk = find_disk();
      if (int code = same_disk(disk); code != kOk) return code;
    }
  }
  // Nothing may be mounted when the writing starts.
  for (const auto& p : disk->partitions)
    if (p.mount_point) return fail(kBusy, "the disk is busy: a volume is mounted");

  const std::filesystem::path device = s.dev_dir / name;
  std::uint64_t sector = 512;
  std::uint64_t device_bytes = 0;
  {
    // On a block device O_EXCL without O_CREAT fails with EBUSY while the system is using it,
    // which catches uses that the partition list does not show.
    int fd = ::open(device.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      if (e == EBUSY) return fail(kBusy, "the disk is busy");
      if (e == EACCES || e == EPERM || e == EROFS)
        return fail(kNoRights, std::string("permission denied: ") + std::strerror(e));
      return fail(kFailed, std::string("the disk cannot be opened: ") + std::strerror(e));
    }
    struct stat st {};
    // For a block device st_size does not give the capacity, so the kernel is asked; an image file
    // uses its length. If the size query fails, device_bytes stays 0 and the comparison below
    // refuses the disk.
    if (::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode)) {
      int ssz = 0;
      if (::ioctl(fd, BLKSSZGET, &ssz) == 0 && ssz > 0) sector = static_cast<std::uint64_t>(ssz);
      std::uint64_t bytes = 0;
      if (::ioctl(fd, BLKGETSIZE64, &bytes) == 0) device_bytes = bytes;
    } else {
      device_bytes = static_cast<std::uint64_t>(st.st_size);
    }
    ::close(fd);
  }
  if (device_bytes != *size) return fail(kChanged, "the disk has changed");
  const std::uint64_t disk_sectors = device_bytes / sector;
  // Keeps the unsigned subtraction below from wrapping round.
  if (disk_sectors <= kStartSector) return fail(kFailed, "the disk is too small");
  std::uint64_t part_sectors = disk_sectors - kStartSector;
  std::string table = "label: dos\nstart=" + std::to_string(kStartSector);
  if (*size > *cap) {
    // The smaller value wins because a disk barely above the cap can have less than the cap left
    // after the first 2048 sectors.
    part_sectors = std::min(part_sectors, *cap / sector);
    table += ", size=" + std::to_string(part_sectors);
  }
  table += ", type=c\n";

  process::Options with_table;
  with_table.input = table;
  auto parted = runner->run(
      {s.sfdisk, "--quiet", "--wipe", "always", "--wipe-partitions", "always", device.native()}, with_table);
  if (!parted || !parted->success()) return tool_failed("sfdisk", parted);

  // mkfs.fat counts in 1024-byte blocks: 202752 sectors of 512 bytes become 101376 blocks.
  const std::uint64_t blocks = part_sectors * sector / 1024;
  auto made =
      runner->run({s.mkfs_fat, "-F", "32", "-I", "-n", label, "--offset", std::to_string(kStartSector), "-h",
                   std::to_string(kStartSector), "--mbr=n", device.native(), std::to_string(blocks)});
  if (!made || !made->success()) return tool_failed("mkfs.fat", made);
  return kOk;
}

}  // namespace lv::setup_helper
