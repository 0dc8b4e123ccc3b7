/*
 * Turns what the system reports about a disk into the drive the page shows, and checks or cleans
 * the texts around it: ids, medium names, file-system names and labels. drive_of brings the
 * trimming, serial and family helpers together and then picks the verdict, which drive_json writes
 * out by name. The functions work on their arguments alone and share no state.
 */
#include <charconv>

#include "drive/backend.hpp"
#include "drive/disk_info.hpp"
#include "util/text.hpp"

namespace lv {

std::string_view verdict_name(DriveVerdict v) {
  switch (v) {
    case DriveVerdict::ready:
      return "ready";
    case DriveVerdict::too_large:
      return "too_large";
    case DriveVerdict::needs_format:
      // Shares the final return, which also answers for a value outside the enum.
      break;
  }
  return "needs_format";
}

nlohmann::ordered_json drive_json(const Drive& d) {
  // The ordered type keeps insertion order, so the order of these assignments is the order of the
  // keys.
  nlohmann::ordered_json j;
  j["id"] = d.id;
  j["diskNumber"] = d.disk_number;
  j["name"] = d.name;
  j["serial"] = d.serial;
  j["sizeBytes"] = d.size_bytes;
  j["fileSystem"] = d.file_system;
  j["label"] = d.label;
  if (d.mount_path)
    j["mountPath"] = utf8::lossy(d.mount_path->native());
  else
    j["mountPath"] = nullptr;
  j["singleMbrPartition"] = d.single_mbr_partition;
  j["verdict"] = std::string(verdict_name(d.verdict));
  return j;
}

// Several texts can give one number: "disk:4", "disk:04" and "disk:+4" are all 4.
std::optional<std::uint32_t> disk_number_of_id(std::string_view id) {
  if (!id.starts_with("disk:")) return std::nullopt;
  std::string_view rest = id.substr(5);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  for (char c : rest)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  // Catches numbers beyond 32 bits: 4294967295 passes, 4294967296 is out of range.
  if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

bool is_usb_drive(const DiskInfo& d) {
  return !d.system_disk && !d.internal && !d.virtual_disk && ascii::iequals(d.bus_protocol, "usb") &&
         d.removable && d.size != 0;
}

// A bare "vfat" without a version matches no family and ends as empty text.
std::string file_system_family(std::string_view filesystem_name) {
  const std::string n = ascii::to_lower(filesystem_name);
  auto has = [&](std::string_view s) { return n.find(s) != std::string::npos; };
  if (has("fat32")) return "FAT32";
  if (has("exfat")) return "exFAT";
  if (has("fat16") || has("fat12") || n == "ms-dos" || has("ms-dos (fat)")) return "FAT";
  if (has("ntfs")) return "NTFS";
  if (has("apfs") || has("mac os") || has("hfs")) return "Mac";
  return "";
}

namespace {
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::string trim_white_space(std::string_view text) {
  // Replacing invalid bytes first lets the decoder walk the whole name.
  const std::string valid = utf8::lossy(text);
  std::string_view t = valid;
  std::size_t begin = 0;
  while (begin < t.size()) {
    auto dec = utf8::decode(t, begin);
    if (!dec || !is_white_space(dec->code_point)) break;
    begin += dec->length;
  }
  std::size_t end = begin;  // end of the last character that is not white space
  // White space inside the text must stay, so the end moves only past other characters: for "a b "
  // it goes to 1, then 3, and the last space is cut.
  for (std::size_t pos = begin; pos < t.size();) {
    auto dec = utf8::decode(t, pos);
    if (!dec) break;
    pos += dec->length;
    if (!is_white_space(dec->code_point)) end = pos;
  }
  return std::string(t.substr(begin, end - begin));
}

// For example "Flash Disk|8004304896". The set-up compares this text again, so a change of its
// form must reach both sides.
std::string disk_serial(const DiskInfo& d) {
  return trim_white_space(d.media_name) + "|" + std::to_string(d.size);
}

Drive drive_of(const DiskInfo& d, std::uint32_t disk_number, std::uint64_t fat32_setup_bytes) {
  Drive out;
  out.id = "disk:" + std::to_string(disk_number);
  out.disk_number = disk_number;
  const std::string media = trim_white_space(d.media_name);
  out.name = media.empty() ? "USB drive" : media;
  out.serial = disk_serial(d);
  out.size_bytes = d.size;
  out.single_mbr_partition = d.content == "FDisk_partition_scheme" && d.partitions.size() == 1;
  if (!d.partitions.empty()) {
    const Partition& first = d.partitions.front();
    out.file_system = file_system_family(first.filesystem_name);
    out.label = first.volume_name;
    out.mount_path = first.mount_point;
    if (out.mount_path) out.mount_device = first.mount_device;
  }
  out.verdict = DriveVerdict::needs_format;
  // The family is set only when there is a partition, so front() below has an element. The
  // partition's size is compared, not the disk's, and a size equal to the limit is still ready.
  if (out.file_system == "FAT32" && out.single_mbr_partition)
    out.verdict =
        d.partitions.front().size <= fat32_setup_bytes ? DriveVerdict::ready : DriveVerdict::too_large;
  return out;
}

std::string setup_volume_label(std::string_view requested) {
  std::string out;
  for (char c : requested) {
    char u = ascii::to_upper(c);
    if ((u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '-' || u == '_') {
      out.push_back(u);
      // The limit counts kept characters, so dropped ones use up no room.
      if (out.size() == 11) break;
    }
  }
  return out.empty() ? "LOOMVAULT" : out;
}

}  // namespace lv
