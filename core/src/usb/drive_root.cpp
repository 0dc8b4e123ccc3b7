/*
 * Keeps work on a drive tied to one folder descriptor, with failures returned as errno values.
 * Opening records that folder's device and inode. Creating folders walks down from the descriptor
 * and compares each step with the recorded device, while the mount check looks the path up afresh
 * and compares both numbers. The rename and flush helpers hold no state of their own; the caller
 * keeps the chosen rename way between calls.
 */
#include "usb/drive_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

namespace lv {

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<DriveRoot, int> DriveRoot::open(const std::filesystem::path& mount_path,
                                              std::optional<dev_t> device) {
  DriveRoot root;
  root.path_ = mount_path;
  root.fd_ = UniqueFd(::open(mount_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.fd_) return std::unexpected(errno);
  // The identity is read from the descriptor, not the path, so it belongs to the folder really
  // opened even if the path changes meanwhile.
  struct stat st {};
  if (::fstat(root.fd_.get(), &st) != 0) return std::unexpected(errno);
  if (device && st.st_dev != *device) return std::unexpected(ENODEV);
  root.dev_ = st.st_dev;
  root.ino_ = st.st_ino;
  return root;
}

bool DriveRoot::still_mounted() const {
  struct stat st {};
  // Asks by path on purpose: the open descriptor would keep answering for the old folder. Any
  // failed look-up counts as not mounted.
  if (::fstatat(AT_FDCWD, path_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

std::expected<UniqueFd, int> DriveRoot::make_folder(std::string_view rel) const {
  // A duplicate lets the loop replace `dir` without closing `fd_`, and gives the caller a
  // descriptor of its own for "".
  UniqueFd dir(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  // "a/b" yields "a", then "b". A trailing slash is accepted, but "/a" and "a//b" yield an empty
  // part and end with EINVAL; folders made before the bad part stay.
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    if (!is_plain_component(part)) return std::unexpected(EINVAL);
    // EEXIST may also mean a file or a link; the openat below then refuses it.
    if (::mkdirat(dir.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd next(::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return std::unexpected(errno);
    if (st.st_dev != dev_) return std::unexpected(EXDEV);
    dir = std::move(next);
  }
  return dir;
}

std::expected<void, int> rename_without_replacing(int dir_fd, const std::string& from, const std::string& to,
                                                  RenameWay& way) {
  if (way == RenameWay::no_replace) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    way = RenameWay::check_first;
  }
  struct stat st {};
  // Success means the name is taken, even by a dangling link, as links are not followed. Only
  // ENOENT means it is free.
  if (::fstatat(dir_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
  if (errno != ENOENT) return std::unexpected(errno);
  if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> flush_to_device(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return {};
}

}  // namespace lv
