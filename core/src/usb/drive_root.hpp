#pragma once
// File operations on a mounted drive, every one relative to the drive's top folder, opened once:
// no path is resolved from the mount path again, no link is followed, no other file system is
// entered. A drive that is unmounted meanwhile is noticed, so nothing lands in the empty mount
// folder on the computer's own disk.
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace lv {

class DriveRoot {
 public:
  // Opens the top folder (a link there is refused). With `device` given, the folder must lie on
  // that device. The error is the errno of the failure (ENODEV for another device).
  static std::expected<DriveRoot, int> open(const std::filesystem::path& mount_path,
                                            std::optional<dev_t> device = {});

  const std::filesystem::path& mount_path() const { return path_; }
  // The top folder, open for the life of this object.
  int fd() const { return fd_.get(); }

  // The mount path still names the folder opened at first (same device and inode), so the
  // drive has not been unmounted.
  bool still_mounted() const;

  // Opens the folder `rel` ("/"-separated, "" for the top), creating every missing component
  // with mode 0777. A link, a component "." or "..", or a folder on another device is refused.
  std::expected<UniqueFd, int> make_folder(std::string_view rel) const;

 private:
  DriveRoot() = default;
  std::filesystem::path path_;
  UniqueFd fd_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// One file name below a folder: not empty, not "." or "..", no "/" or NUL.
bool is_plain_component(std::string_view name);

// How a file gets its final name without replacing another.
enum class RenameWay {
  no_replace,   // renameat2 with RENAME_NOREPLACE
  check_first,  // the file system refuses that flag: look for the name, then a plain rename
};

// Gives the entry `from` of the folder `dir_fd` the name `to`, never replacing an entry of that
// name: EEXIST when the name is taken. Where the file system refuses RENAME_NOREPLACE (EINVAL),
// `way` becomes check_first and the rename is made that way, now and on later calls.
std::expected<void, int> rename_without_replacing(int dir_fd, const std::string& from, const std::string& to,
                                                  RenameWay& way);

// fsync(2) retried when a signal interrupts it.
std::expected<void, int> flush_to_device(int fd);

}  // namespace lv
