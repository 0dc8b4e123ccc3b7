/*
 * Plays the part of a USB drive backend without real hardware. The backend operations first pass
 * through one gate, which records the call, waits while the test holds it and then returns a set
 * failure or throws. Past the gate they work on the drive list, and formatting, cleaning and
 * ejecting also take the disk's slot from the shared slot table. Cleaning runs the real sweep on
 * the temporary folder that stands for the mounted drive. One mutex guards the list, the failures,
 * the gate and the call log.
 */
#include "fake_drive_backend.hpp"

#include <sys/stat.h>

#include <stdexcept>

#include "data.hpp"
#include "drive/sweep.hpp"

namespace lv::test {

FakeDriveBackend::FakeDriveBackend() {
  Drive d;
  d.id = "disk:2";
  d.disk_number = 2;
  d.name = "Flash Disk";
  d.serial = "Flash Disk|8004304896";
  d.size_bytes = 8004304896;
  d.file_system = "FAT32";
  d.label = "LOOMVAULT";
  d.mount_path = mount_.path();
  struct stat st {};
  // When the folder cannot be examined the mount device stays unset, and drive_mount_path hands it
  // out that way.
  if (::stat(mount_.path().c_str(), &st) == 0) d.mount_device = st.st_dev;
  d.single_mbr_partition = true;
  d.verdict = DriveVerdict::ready;
  drives_.push_back(std::move(d));
}

void FakeDriveBackend::set_drives(std::vector<Drive> drives) {
  std::lock_guard lock(mutex_);
  drives_ = std::move(drives);
}

std::vector<Drive> FakeDriveBackend::drives() const {
  std::lock_guard lock(mutex_);
  return drives_;
}

void FakeDriveBackend::fail(const std::string& operation, DriveError error) {
  std::lock_guard lock(mutex_);
  failures_.insert_or_assign(operation, std::move(error));
}

void FakeDriveBackend::clear_failures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
  throwing_.clear();
}

void FakeDriveBackend::throw_in(const std::string& operation) {
  std::lock_guard lock(mutex_);
  throwing_.insert(operation);
}

void FakeDriveBackend::hold() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void FakeDriveBackend::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

void FakeDriveBackend::wait_for_waiting(int n) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return waiting_ >= n; });
}

std::vector<std::string> FakeDriveBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// `operation` is the key for failures, while `call` is the full text with arguments that goes into
// the log. The caller is counted as waiting before it blocks, so wait_for_waiting can see it.
// Failures are looked up only after the gate opens: one set while the operation is held still
// takes effect, and a throw wins over a returned error.
std::optional<DriveError> FakeDriveBackend::enter(const std::string& operation, const std::string& call) {
  std::unique_lock lock(mutex_);
  calls_.push_back(call);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !held_; });
  --waiting_;
  if (throwing_.contains(operation)) throw std::runtime_error(operation + " ended without a result");
  auto it = failures_.find(operation);
  if (it != failures_.end()) return it->second;
  return std::nullopt;
}

std::optional<Drive> FakeDriveBackend::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  for (const auto& d : drives_)
    if (d.id == id) return d;
  return std::nullopt;
}

std::expected<std::vector<Drive>, DriveError> FakeDriveBackend::list_drives() {
  if (auto e = enter("list_drives", "list_drives")) return std::unexpected(*e);
  return drives();
}

std::expected<std::uint64_t, DriveError> FakeDriveBackend::format_drive(
    std::uint32_t disk_number, const std::string& serial, std::uint64_t size_bytes, const std::string& label,
    const std::vector<std::string>& skeleton) {
  std::string folders;
  for (const auto& s : skeleton) folders += (folders.empty() ? "" : ",") + s;
  if (auto e = enter("format_drive", "format_drive " + std::to_string(disk_number) + " " + serial + " " +
                                         std::to_string(size_bytes) + " " + label + " " + folders))
    return std::unexpected(*e);
  // The slot is held until the function returns. A disk whose slot is already taken gives Busy,
  // after the call has been logged.
  auto slot = disk_slots().try_take(disk_number);
  if (!slot) return std::unexpected(DriveError::of(DriveError::Kind::Busy));
  // Nothing is written; the answer is the requested size, capped at the profile's FAT32 set-up
  // size.
  return std::min(size_bytes, usb_profiles().fat32_setup_bytes);
}

std::expected<DriveMount, DriveError> FakeDriveBackend::drive_mount_path(std::string_view drive_id) {
  if (auto e = enter("drive_mount_path", "drive_mount_path " + std::string(drive_id)))
    return std::unexpected(*e);
  // Looked up after the gate, so a list replaced during a hold decides the answer. An unknown id
  // and a drive without a mount path both count as gone.
  auto d = find(drive_id);
  if (!d || !d->mount_path) return std::unexpected(DriveError::of(DriveError::Kind::Gone));
  return DriveMount{*d->mount_path, d->mount_device};
}

std::expected<SweepCounts, DriveError> FakeDriveBackend::clean_drive(std::string_view drive_id,
                                                                     bool remove_non_designs) {
  if (auto e =
          enter("clean_drive", "clean_drive " + std::string(drive_id) + (remove_non_designs ? " 1" : " 0")))
    return std::unexpected(*e);
  auto d = find(drive_id);
  if (!d || !d->mount_path) return std::unexpected(DriveError::of(DriveError::Kind::Gone));
  auto slot = disk_slots().try_take(d->disk_number);
  if (!slot) return std::unexpected(DriveError::of(DriveError::Kind::Busy));
  SweepCounts counts;
  // This removes files for real, inside the folder the drive's mount path names.
  auto r = sweep_volume(*d->mount_path, remove_non_designs, counts);
  if (!r) return std::unexpected(DriveError::io("the drive's top folder cannot be listed", r.error()));
  return counts;
}

std::expected<void, DriveError> FakeDriveBackend::eject_drive(std::string_view drive_id) {
  if (auto e = enter("eject_drive", "eject_drive " + std::string(drive_id))) return std::unexpected(*e);
  auto d = find(drive_id);
  if (!d) return std::unexpected(DriveError::of(DriveError::Kind::Gone));
  auto slot = disk_slots().try_take(d->disk_number);
  if (!slot) return std::unexpected(DriveError::of(DriveError::Kind::Busy));
  return {};
}

}  // namespace lv::test
