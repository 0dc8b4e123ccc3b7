#pragma once
// A drive backend for tests of the commands and the USB load: one listed USB drive whose mount
// path is a temporary folder, failures set per operation, every call recorded, and a gate that
// holds operations until the test lets them go.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drive/backend.hpp"
#include "temp_dir.hpp"

namespace lv::test {

class FakeDriveBackend final : public DriveBackend {
 public:
  // One drive: id "disk:2", "Flash Disk", 8 GB, FAT32, ready, mounted at `mount_dir()` (the
  // device number of that folder's file system as its mount device).
  FakeDriveBackend();

  const std::filesystem::path& mount_dir() const { return mount_.path(); }

  // The listing (replace freely; a drive's mount path may be set to nothing).
  void set_drives(std::vector<Drive> drives);
  std::vector<Drive> drives() const;
  // The operation named ("list_drives", "format_drive", "drive_mount_path", "clean_drive",
  // "eject_drive") fails with `error` until cleared.
  void fail(const std::string& operation, DriveError error);
  void clear_failures();
  // The operation named throws (its work ends without a result) until failures are cleared.
  void throw_in(const std::string& operation);

  // While held, every operation waits at its start; `wait_for_waiting(n)` returns once n
  // operations wait.
  void hold();
  void release();
  void wait_for_waiting(int n);

  // "format_drive 2 Flash Disk|8004304896 8004304896 MY_DRIVE EMB,EMB/Embf", "clean_drive disk:2 1", ...
  std::vector<std::string> calls() const;

  std::expected<std::vector<Drive>, DriveError> list_drives() override;
  std::expected<std::uint64_t, DriveError> format_drive(std::uint32_t disk_number, const std::string& serial,
                                                        std::uint64_t size_bytes, const std::string& label,
                                                        const std::vector<std::string>& skeleton) override;
  std::expected<DriveMount, DriveError> drive_mount_path(std::string_view drive_id) override;
  std::expected<SweepCounts, DriveError> clean_drive(std::string_view drive_id,
                                                     bool remove_non_designs) override;
  std::expected<void, DriveError> eject_drive(std::string_view drive_id) override;

 private:
  std::optional<DriveError> enter(const std::string& operation, const std::string& call);
  std::optional<Drive> find(std::string_view id) const;

  TempDir mount_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool held_ = false;
  int waiting_ = 0;
  std::vector<Drive> drives_;
  std::map<std::string, DriveError> failures_;
  std::set<std::string> throwing_;
  std::vector<std::string> calls_;
};

}  // namespace lv::test
