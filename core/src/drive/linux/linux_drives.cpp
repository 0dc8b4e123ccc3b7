/*
 * Lists, cleans, sets up and ejects USB drives on Linux by running command-line tools and reading
 * kernel tables. Every operation starts from read_disks, which runs lsblk and lets parse_lsblk
 * join its JSON with the mounts, the active swaps and, for facts lsblk lacks, blkid. The disk list
 * is not cached, so each look at a disk is a new run of the tools. Set-up, clean and eject hold
 * the disk's slot while they change it. The set-up leaves the partitioning to a helper program,
 * tried first directly and then through pkexec, and waits for the new volume to appear.
 */
#include "drive/linux/linux_drives.hpp"

#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "data.hpp"
#include "drive/linux/setup_helper.hpp"
#include "drive/sweep.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace lv {
namespace {

using Json = nlohmann::json;

// Reads to the end of the stream and does not ask for a size, because files under /proc report a
// size of 0. A file that cannot be opened gives nothing, which differs from an empty one.
std::optional<std::string> read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Decodes the \ooo escapes the kernel writes for space, tab, newline and backslash.
std::string decode_octal_escapes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto oct = [](char c) { return c >= '0' && c <= '7'; };
    // An escape needs a backslash and three octal digits: "\040" is 0 * 64 + 4 * 8 + 0 = 32, a
    // space. Anything shorter is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
      // Three octal digits reach 511, which does not fit a byte; such text stays literal.
      if (v < 256) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A run of blanks counts as one separator, so there are no empty fields. The views point into the
// line, which must outlive them.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// The views point into the text. A final line feed adds no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Null and every other type that is not a string read as empty text, so a missing key and a null
// value look the same to callers.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// lsblk writes flags as booleans (older versions as "0"/"1").
bool flag_of(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return v.get<std::string>() == "1";
  if (v.is_number_integer()) return v.get<long long>() == 1;
  return false;
}

// Takes the size as a number or as decimal text. Negative numbers, text with anything after the
// digits and other types give 0, and a disk of size 0 is not listed as a USB drive.
std::uint64_t size_of(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return v.get<long long>() < 0 ? 0 : static_cast<std::uint64_t>(v.get<long long>());
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc{} && end == s.data() + s.size()) return n;
  }
  return 0;
}

// A missing key gives a shared null value, so callers can test or convert the result without a
// separate check. The static object keeps the returned reference valid.
const Json& member(const Json& obj, const char* key) {
  static const Json null_value;
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

// A path lies in one of the roots (component by component).
bool under_any_root(const std::filesystem::path& p, const std::vector<std::filesystem::path>& roots) {
  for (const auto& root : roots) {
    auto r = root.begin();
    auto q = p.begin();
    bool inside = true;
    for (; r != root.end(); ++r, ++q) {
      if (r->empty()) continue;  // a trailing separator
      // Comparing whole components keeps "/mediafoo/x" out of the root "/media", which a
      // comparison of text prefixes would let in.
      if (q == p.end() || *q != *r) {
        inside = false;
        break;
      }
    }
    if (inside) return true;
  }
  // With an empty list of roots no path is inside, so any mount then marks its disk as a system
  // disk.
  return false;
}

// Gives the scheme names that drive_of compares with; an MBR table ("dos") must become exactly the
// text tested there. Unknown types pass through and empty stays empty.
std::string content_of(std::string_view pttype) {
  if (pttype == "dos") return "FDisk_partition_scheme";
  if (pttype == "gpt") return "GUID_partition_scheme";
  return std::string(pttype);
}

struct FsFacts {
  std::string type, version, label, pttype;
};

// File-system facts of one device: lsblk's, or blkid's when lsblk has none.
FsFacts fs_facts(const Json& dev, const DiskFacts& facts, bool want_pttype) {
  FsFacts f{text_of(member(dev, "fstype")), text_of(member(dev, "fsver")), text_of(member(dev, "label")),
            text_of(member(dev, "pttype"))};
  // lsblk without udev knows none of these; a whole disk with a table has no file system anyway.
  const bool pt_missing = want_pttype && member(dev, "pttype").is_null();
  // For a whole disk, a null file system counts as missing only when the table type is null too.
  // If lsblk reports a table, the null is a real answer and blkid need not run for it. For a
  // partition, the null file system alone is enough.
  const bool fs_missing = member(dev, "fstype").is_null() && (!want_pttype || pt_missing);
  if ((fs_missing || pt_missing) && facts.blkid) {
    auto b = facts.blkid(text_of(member(dev, "name")));
    auto get = [&](const char* k) {
      auto it = b.find(k);
      return it == b.end() ? std::string() : it->second;
    };
    if (fs_missing) {
      f.type = get("TYPE");
      f.version = get("VERSION");
      // A label that lsblk did report is kept.
      if (member(dev, "label").is_null()) f.label = get("LABEL");
    }
    if (pt_missing) f.pttype = get("PTTYPE");
  }
  return f;
}

// The device number of lsblk's "maj:min" text ("8:17"); nothing for any other text.
std::optional<dev_t> device_number(std::string_view maj_min) {
  const auto colon = maj_min.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  unsigned major_no = 0;
  unsigned minor_no = 0;
  const std::string_view a = maj_min.substr(0, colon);
  const std::string_view b = maj_min.substr(colon + 1);
  auto ra = std::from_chars(a.data(), a.data() + a.size(), major_no);
  auto rb = std::from_chars(b.data(), b.data() + b.size(), minor_no);
  // Both halves must be numbers to their last character, so "8:17x" and "8:" give nothing.
  if (a.empty() || b.empty() || ra.ec != std::errc{} || ra.ptr != a.data() + a.size() ||
      rb.ec != std::errc{} || rb.ptr != b.data() + b.size())
    return std::nullopt;
  return makedev(major_no, minor_no);
}

// Type "vfat" and version "FAT32" become "vfat FAT32". The version matters because
// file_system_family tells FAT32 from FAT16 by it.
std::string filesystem_name(const FsFacts& f) {
  return f.version.empty() ? f.type : f.type + " " + f.version;
}

}  // namespace

// Keyed by the "major:minor" text, the third field; the mount point is the fifth. A device can be
// mounted in several places, hence a multimap, and entries with equal keys keep their order in the
// file. Lines with fewer than five fields are skipped.
std::multimap<std::string, std::filesystem::path> parse_mountinfo(std::string_view text) {
  std::multimap<std::string, std::filesystem::path> out;
  for (auto line : lines_of(text)) {
    auto f = split_spaces(line);
    if (f.size() < 5) continue;
    // Decoded after the split: an escaped space in a mount point would otherwise break the path
    // into two fields.
    out.emplace(std::string(f[2]), std::filesystem::path(decode_octal_escapes(f[4])));
  }
  return out;
}

std::vector<std::string> parse_swaps(std::string_view text) {
  std::vector<std::string> out;
  bool header = true;
  for (auto line : lines_of(text)) {
    // The first line holds the column headings, not a swap area.
    if (header) {
      header = false;
      continue;
    }
    auto f = split_spaces(line);
    if (!f.empty()) out.push_back(decode_octal_escapes(f[0]));
  }
  return out;
}

// Reads the letters after "sd" as a number in base 26 without a zero digit: "sda" is 0, "sdz" is
// 25, and "sdaa" is 1 * 26 + 1 - 1 = 26. Other names, such as "nvme0n1" or the partition "sdb1",
// give nothing.
std::optional<std::uint32_t> sd_disk_number(std::string_view name) {
  if (!name.starts_with("sd") || name.size() == 2) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : name.substr(2)) {
    if (c < 'a' || c > 'z') return std::nullopt;
    n = n * 26 + static_cast<std::uint64_t>(c - 'a' + 1);
    // The result is n - 1, so n may reach 2^32 itself. Testing after every letter also keeps a
    // long name from overflowing the 64-bit sum.
    if (n > 0x100000000ULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(n - 1);
}

// Reads KEY=value lines, split at the first equals sign so that a value may hold more of them. If
// a key comes twice, the first value stays.
std::map<std::string, std::string> parse_blkid_export(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto line : lines_of(text)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string value;
    std::string_view raw = line.substr(eq + 1);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
      value.push_back(raw[i]);
    }
    out.emplace(std::string(line.substr(0, eq)), std::move(value));
  }
  return out;
}

// Gives every sd disk, including those that are not USB drives, so that a set-up can tell a wrong
// disk from a missing one. Nothing means the text is not the expected JSON; an entry that does not
// fit is skipped without failing the rest.
std::optional<std::vector<ListedDisk>> parse_lsblk(std::string_view json, const DiskFacts& facts) {
  // lsblk writes non-UTF-8 names as raw bytes; such bytes never matter here (mount points come
  // from mountinfo), so they are replaced before a strict JSON reader sees them.
  Json doc = Json::parse(utf8::lossy(json), nullptr, false);
  // With exceptions turned off, a parse error comes back as a discarded value and has to be tested
  // here.
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const Json& devices = member(doc, "blockdevices");
  if (!devices.is_array()) return std::nullopt;
  std::vector<ListedDisk> out;
  for (const Json& dev : devices) {
    if (!dev.is_object() || text_of(member(dev, "type")) != "disk") continue;
    const std::string name = text_of(member(dev, "name"));
    auto number = sd_disk_number(name);
    if (!number) continue;

    DiskInfo d;
    d.device_identifier = name;
    d.bus_protocol = text_of(member(dev, "tran"));
    d.media_name = text_of(member(dev, "model"));
    d.size = size_of(member(dev, "size"));
    // Either flag is enough: a USB hard disk may report rm as 0 and still be hotplug.
    d.removable = flag_of(member(dev, "rm")) || flag_of(member(dev, "hotplug"));
    const FsFacts disk_fs = fs_facts(dev, facts, true);
    d.content = content_of(disk_fs.pttype);

    auto mounts_of = [&](const Json& node) {
      std::vector<std::filesystem::path> paths;
      // lsblk and mountinfo write the device number in the same "8:17" form, so the text itself
      // joins the two.
      auto [b, e] = facts.mounts.equal_range(text_of(member(node, "maj:min")));
      for (auto it = b; it != e; ++it) paths.push_back(it->second);
      return paths;
    };
    // One mount outside the allowed roots, or one active swap, marks the whole disk, and nothing
    // below clears the mark. It is called for the disk itself and for each of its partitions.
    auto check_system = [&](const Json& node, const std::vector<std::filesystem::path>& paths) {
      for (const auto& p : paths)
        if (!under_any_root(p, facts.mount_roots)) d.system_disk = true;
      const std::string dev_path = (facts.dev_dir / text_of(member(node, "name"))).native();
      if (std::find(facts.swaps.begin(), facts.swaps.end(), dev_path) != facts.swaps.end())
        d.system_disk = true;
    };
    auto make_partition = [&](const Json& node, const FsFacts& fs,
                              const std::vector<std::filesystem::path>& paths) {
      Partition p;
      p.device_identifier = text_of(member(node, "name"));
      p.volume_name = fs.label;
      p.filesystem_name = filesystem_name(fs);
      // Of several mounts, the first one in mountinfo becomes the mount point; the others still
      // went through check_system.
      if (!paths.empty() && !paths.front().empty()) {
        p.mount_point = paths.front();
        // The mount was found by this device number, so it is the number of what is mounted.
        p.mount_device = device_number(text_of(member(node, "maj:min")));
      }
      p.size = size_of(member(node, "size"));
      return p;
    };

    const auto disk_mounts = mounts_of(dev);
    check_system(dev, disk_mounts);
    const Json& children = member(dev, "children");
    if (children.is_array()) {
      for (const Json& child : children) {
        if (!child.is_object()) continue;
        if (text_of(member(child, "type")) != "part") {
          d.system_disk = true;  // held whole by LVM, dm-crypt, RAID ...
          continue;
        }
        const Json& grand = member(child, "children");
        // Something built on top of the partition, such as an opened dm-crypt volume, holds it, so
        // the disk counts as in use by the system.
        if (grand.is_array() && !grand.empty()) d.system_disk = true;
        const auto paths = mounts_of(child);
        check_system(child, paths);
        // The table type belongs to the whole disk, so it is not asked for here.
        d.partitions.push_back(make_partition(child, fs_facts(child, facts, false), paths));
      }
    }
    // A disk formatted without a partition table is its own one partition.
    if (d.partitions.empty() && (!disk_fs.type.empty() || !disk_mounts.empty()))
      d.partitions.push_back(make_partition(dev, disk_fs, disk_mounts));
    out.push_back({*number, std::move(d)});
  }
  return out;
}

// The set-up helper is looked for beside the running program; if the program's own path cannot be
// read, the setting keeps its default. Root unmounts with umount, other users through udisksctl.
// The test tools come last so that they override these choices.
LinuxDriveSettings default_linux_drive_settings() {
  LinuxDriveSettings s;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) s.setup_helper = (exe.parent_path() / kSetupHelperName).native();
  s.unmount_with_umount = ::geteuid() == 0;
  apply_test_drive_tools(s);
  return s;
}

// In builds with LV_TEST_HOOKS, replaces tools and kernel tables with those found in the folder
// named by the environment variable. Each one is replaced only if it exists there, so a folder
// with a few of them leaves the rest unchanged. True means the variable was set, even if nothing
// was found.
bool apply_test_drive_tools(LinuxDriveSettings& s) {
#ifdef LV_TEST_HOOKS
  const char* dir_env = std::getenv("LOOMVAULT_TEST_DRIVE_TOOLS");
  if (dir_env == nullptr || *dir_env == '\0') return false;
  const std::filesystem::path dir(dir_env);
  std::error_code ec;
  auto take = [&](std::string& tool, std::string_view name) {
    if (std::filesystem::exists(dir / name, ec)) tool = (dir / name).native();
  };
  take(s.lsblk, "lsblk");
  take(s.blkid, "blkid");
  take(s.udisksctl, "udisksctl");
  take(s.umount, "umount");
  take(s.pkexec, "pkexec");
  take(s.sfdisk, "sfdisk");
  take(s.mkfs_fat, "mkfs.fat");
  take(s.setup_helper, kSetupHelperName);
  if (std::filesystem::exists(dir / "mountinfo", ec)) s.mountinfo = dir / "mountinfo";
  if (std::filesystem::exists(dir / "swaps", ec)) s.swaps = dir / "swaps";
  if (std::filesystem::is_directory(dir / "dev", ec)) s.dev_dir = dir / "dev";
  if (auto roots = read_text_file(dir / "mount-roots")) {
    // The file replaces the whole list of roots and does not add to it.
    s.mount_roots.clear();
    for (auto line : lines_of(*roots))
      if (!line.empty()) s.mount_roots.emplace_back(std::string(line));
  }
  return true;
#else
  (void)s;
  return false;
#endif
}

LinuxDrives::LinuxDrives(LinuxDriveSettings settings, std::shared_ptr<process::Runner> runner,
                         std::shared_ptr<Clock> clock)
    : settings_(std::move(settings)), runner_(std::move(runner)), clock_(std::move(clock)) {}

std::expected<std::vector<ListedDisk>, DriveError> LinuxDrives::read_disks() {
  // Sizes are asked for in bytes because size_of reads plain integers and would turn a text such
  // as "7.5G" into 0. The tree form nests partitions, and whatever holds them, under "children",
  // where parse_lsblk looks for them.
  static const std::vector<std::string> kColumns = {
      "--json", "--bytes", "--tree", "-o",
      "NAME,MAJ:MIN,TYPE,TRAN,RM,HOTPLUG,SIZE,MODEL,PTTYPE,FSTYPE,FSVER,LABEL"};
  std::vector<std::string> argv{settings_.lsblk};
  argv.insert(argv.end(), kColumns.begin(), kColumns.end());
  auto listed = runner_->run(argv);
  if (!listed) {
    log::warn("lsblk could not be started",
              {log::field("path", settings_.lsblk), log::field("error", listed.error().error.message())});
    return std::unexpected(DriveError::io("diskutil list failed", listed.error().error));
  }
  // The tool ran but reported failure, so there is no system error to pass on.
  if (!listed->success()) return std::unexpected(DriveError::io("diskutil list failed"));

  DiskFacts facts;
  facts.mounts = parse_mountinfo(read_text_file(settings_.mountinfo).value_or(""));
  facts.swaps = parse_swaps(read_text_file(settings_.swaps).value_or(""));
  facts.mount_roots = settings_.mount_roots;
  facts.dev_dir = settings_.dev_dir;
  // Called from parse_lsblk only for devices whose facts lsblk left out. A failed run gives an
  // empty map, and the facts then stay empty. It uses this object's settings and runner, and goes
  // away with facts at the end of the call.
  facts.blkid = [this](const std::string& name) -> std::map<std::string, std::string> {
    auto r = runner_->run({settings_.blkid, "-p", "-o", "export", device_path(name).native()});
    if (!r || !r->success()) return {};
    return parse_blkid_export(r->out);
  };
  auto disks = parse_lsblk(listed->out, facts);
  // Output that cannot be read counts as no disks, not as an error, so a search by id then ends as
  // Gone.
  if (!disks) return std::vector<ListedDisk>{};
  return std::move(*disks);
}

std::expected<std::vector<Drive>, DriveError> LinuxDrives::list_drives() {
  auto disks = read_disks();
  if (!disks) return std::unexpected(disks.error());
  std::vector<Drive> out;
  const std::uint64_t cap = usb_profiles().fat32_setup_bytes;
  for (const auto& d : *disks)
    if (is_usb_drive(d.info)) out.push_back(drive_of(d.info, d.number, cap));
  return out;
}

// Lists the drives afresh and compares the id as text. "disk:04" therefore finds nothing, although
// disk_number_of_id would read it as 4.
std::expected<Drive, DriveError> LinuxDrives::find_drive(std::string_view drive_id) {
  auto drives = list_drives();
  if (!drives) return std::unexpected(drives.error());
  for (auto& d : *drives)
    if (d.id == drive_id) return std::move(d);
  return std::unexpected(DriveError::of(DriveError::Kind::Gone));
}

std::expected<DriveMount, DriveError> LinuxDrives::drive_mount_path(std::string_view drive_id) {
  auto d = find_drive(drive_id);
  if (!d) return std::unexpected(d.error());
  // A drive that is listed but not mounted is reported in the same way as one that is missing.
  if (!d->mount_path) return std::unexpected(DriveError::of(DriveError::Kind::Gone));
  return DriveMount{*d->mount_path, d->mount_device};
}

// Looks among all sd disks, not just USB drives, so the caller must check the kind itself. A
// failed listing and an unknown number both give nothing.
std::optional<DiskInfo> LinuxDrives::describe(std::uint32_t disk_number) {
  auto disks = read_disks();
  if (!disks) return std::nullopt;
  for (auto& d : *disks)
    if (d.number == disk_number) return std::move(d.info);
  return std::nullopt;
}

std::expected<SweepCounts, DriveError> LinuxDrives::clean_drive(std::string_view drive_id,
                                                                bool remove_non_designs) {
  auto mount = drive_mount_path(drive_id);
  if (!mount) return std::unexpected(mount.error());
  // The id has just matched a listed drive, whose id is built from its number, so the number is
  // there to dereference. The slot is kept until the sweep has returned.
  auto slot = disk_slots().try_take(*disk_number_of_id(drive_id));
  if (!slot) return std::unexpected(DriveError::of(DriveError::Kind::Busy));
  SweepCounts counts;
  auto swept = sweep_volume(mount->path, remove_non_designs, counts);
  if (!swept)
    return std::unexpected(DriveError::io("the drive's top folder cannot be listed", swept.error()));
  return counts;
}

// The partition must have a mount point: umount is given that path, while udisksctl is given the
// device.
std::expected<void, DriveError> LinuxDrives::unmount(const Partition& p) {
  std::vector<std::string> argv;
  if (settings_.unmount_with_umount)
    argv = {settings_.umount, p.mount_point->native()};
  else
    argv = {settings_.udisksctl, "unmount", "-b", device_path(p.device_identifier).native(),
            "--no-user-interaction"};
  auto r = runner_->run(argv);
  if (!r) {
    log::warn("unmount tool could not be started",
              {log::field("path", argv.front()), log::field("error", r.error().error.message())});
    return std::unexpected(DriveError::io(argv.front() + " could not be started", r.error().error));
  }
  // A tool that ran and failed is reported as Busy, whatever its reason was.
  if (!r->success()) return std::unexpected(DriveError::of(DriveError::Kind::Busy));
  return {};
}

namespace {

// Searches both output streams in lower case, so "Device or resource busy" is found whichever
// stream carries it.
bool says_busy(const process::Result& r) {
  const std::string text = utf8::to_lower(utf8::lossy(r.err) + " " + utf8::lossy(r.out));
  return text.find("busy") != std::string::npos || text.find("in use") != std::string::npos;
}

// The last line of a text (a final line feed starts no new line; a carriage return before the
// line feed is dropped); nothing when the text has no line.
std::optional<std::string> last_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// Checks, unmounts, runs the helper, waits for the mount and then makes the folders. The order
// matters: every identity check comes before the first change to the disk.
std::expected<std::uint64_t, DriveError> LinuxDrives::format_drive(std::uint32_t disk_number,
                                                                   const std::string& serial,
                                                                   std::uint64_t size_bytes,
                                                                   const std::string& label,
                                                                   const std::vector<std::string>& skeleton) {
  using K = DriveError::Kind;
  // Taken before the disk is described and held until the function returns, so that no other
  // holder of the slot can work on the disk between the checks and the last folder.
  auto slot = disk_slots().try_take(disk_number);
  if (!slot) return std::unexpected(DriveError::of(K::Busy));

  auto info = describe(disk_number);
  if (!info) return std::unexpected(DriveError::of(K::Gone));
  if (!is_usb_drive(*info)) return std::unexpected(DriveError::of(K::NotRemovable));
  // A disk number can pass to another drive after a replug, so the serial and size the caller saw
  // must still match. The helper gets both as well and has an exit code of its own for a change.
  if (disk_serial(*info) != serial || info->size != size_bytes)
    return std::unexpected(DriveError::of(K::Changed));

  const std::string volume_label = setup_volume_label(label);
  const std::uint64_t cap = usb_profiles().fat32_setup_bytes;

  // A mounted volume must go before the disk can be written.
  for (const auto& p : info->partitions) {
    if (!p.mount_point) continue;
    auto un = unmount(p);
    // Stops before the helper has run; volumes unmounted earlier in the loop stay unmounted.
    if (!un) return std::unexpected(un.error());
  }

  std::vector<std::string> argv{settings_.setup_helper};
  auto args = setup_helper::arguments(info->device_identifier, serial, size_bytes, volume_label, cap);
  argv.insert(argv.end(), args.begin(), args.end());
  // The first try runs with the program's own rights, so no password prompt appears where those
  // are enough.
  auto first = runner_->run(argv);
  if (!first) {
    log::warn("the set-up helper could not be started", {log::field("path", settings_.setup_helper),
                                                         log::field("error", first.error().error.message())});
    return std::unexpected(DriveError::io("the set-up helper could not be started", first.error().error));
  }
  if (!first->success()) {
    if (first->exit_code == setup_helper::kChanged) return std::unexpected(DriveError::of(K::Changed));
    // A changed or busy disk would fail with more rights too, so these cases return before the
    // prompt. Every other failure leads to the second try.
    if (first->exit_code == setup_helper::kBusy || says_busy(*first))
      return std::unexpected(DriveError::of(K::Busy));
    log::info("diskutil needs an administrator: asking through the macOS password prompt",
              {log::field("disk", disk_number)});
    std::vector<std::string> admin{settings_.pkexec};
    // The same command line follows pkexec, so both tries ask for the same work on the same disk.
    admin.insert(admin.end(), argv.begin(), argv.end());
    auto second = runner_->run(admin);
    if (!second) {
      log::warn("pkexec could not be started: the administrator prompt needs polkit's pkexec",
                {log::field("path", settings_.pkexec), log::field("error", second.error().error.message())});
      return std::unexpected(DriveError::io("pkexec could not be started", second.error().error));
    }
    if (!second->success()) {
      if (second->exit_code == setup_helper::kChanged) return std::unexpected(DriveError::of(K::Changed));
      if (second->exit_code == setup_helper::kBusy) return std::unexpected(DriveError::of(K::Busy));
      // Put in lower case for the searches below; the detail text taken from it is therefore in
      // lower case too.
      const std::string err = utf8::to_lower(utf8::lossy(second->err));
      // pkexec ends with 126 when the user dismissed the prompt.
      if (second->exit_code == 126 || err.find("-128") != std::string::npos ||
          err.find("canceled") != std::string::npos || err.find("cancelled") != std::string::npos)
        return std::unexpected(DriveError::of(K::PermissionDenied));
      // An empty error output has no last line, and the fixed text takes its place.
      return std::unexpected(DriveError::format_failed(last_line(err).value_or("diskutil failed")));
    }
  }

  // Wait for the new volume, asking udisks to mount it.
  std::optional<std::filesystem::path> mount;
  // Up to 40 rounds with half a second between them: about 20 seconds of sleep, plus the time the
  // tools take.
  for (int attempt = 0; attempt < 40; ++attempt) {
    if (auto now = describe(disk_number); now && !now->partitions.empty()) {
      const Partition& p = now->partitions.front();
      // The volume may have been mounted by something else, such as the desktop, so the list is
      // read before a mount is asked for.
      if (p.mount_point) {
        mount = p.mount_point;
        break;
      }
      // Success is not taken from this result: the next round reads the list again and looks for
      // the mount point there.
      auto r = runner_->run({settings_.udisksctl, "mount", "-b", device_path(p.device_identifier).native(),
                             "--no-user-interaction"});
      // Logged in the first round only, or a missing tool could repeat the warning 40 times.
      if (!r && attempt == 0)
        log::warn("udisksctl could not be started: mounting the new volume needs udisks2",
                  {log::field("path", settings_.udisksctl), log::field("error", r.error().error.message())});
    }
    clock_->sleep_for(std::chrono::milliseconds(500));
  }
  if (!mount)
    return std::unexpected(DriveError::format_failed("the new volume did not mount after setting up"));

  auto made = create_skeleton_folders(*mount, skeleton);
  // The disk has already been set up at this point, so this error leaves a new volume with some of
  // its folders missing.
  if (!made) return std::unexpected(DriveError::io("a skeleton folder could not be made", made.error()));
  // A disk larger than the limit gets a partition of the limit's size: with a limit of 32 GiB, a
  // 64 GiB disk gives 32 GiB.
  return std::min(size_bytes, cap);
}

std::expected<void, DriveError> LinuxDrives::eject_drive(std::string_view drive_id) {
  auto drive = find_drive(drive_id);
  if (!drive) return std::unexpected(drive.error());
  auto slot = disk_slots().try_take(drive->disk_number);
  if (!slot) return std::unexpected(DriveError::of(DriveError::Kind::Busy));
  // Read again once the slot is held, because the mounts may have changed since the drive was
  // found.
  auto info = describe(drive->disk_number);
  if (!info) return std::unexpected(DriveError::of(DriveError::Kind::Gone));
  for (const auto& p : info->partitions) {
    if (!p.mount_point) continue;
    auto un = unmount(p);
    // The first volume that will not unmount ends the eject, and the power-off below is not tried.
    if (!un) return std::unexpected(un.error());
  }
  // Powering off lets the drive be pulled safely; where udisks cannot, the unmount is enough.
  (void)runner_->run({settings_.udisksctl, "power-off", "-b", device_path(info->device_identifier).native(),
                      "--no-user-interaction"});
  return {};
}

// Makes the folders below the mount path, parents included. A folder that already exists is no
// error; the first one that cannot be made ends the run, and those made before it stay.
std::expected<void, std::error_code> create_skeleton_folders(const std::filesystem::path& mount,
                                                             const std::vector<std::string>& skeleton) {
  for (const auto& folder : skeleton) {
    bool usable = true;
    std::string_view rest = folder;
    while (true) {
      auto slash = rest.find('/');
      std::string_view piece = rest.substr(0, slash);
      // An absolute path, a doubled slash and a trailing slash all yield an empty piece. Such
      // names are skipped without an error, as are those with "." or "..", because joining an
      // absolute path would replace the mount path and ".." would climb out of it.
      if (piece.empty() || piece == "." || piece == "..") usable = false;
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (!usable) continue;
    std::error_code ec;
    std::filesystem::create_directories(mount / folder, ec);
    if (ec) return std::unexpected(ec);
  }
  return {};
}

}  // namespace lv
