#pragma once
// Opening files below a folder held open, following no link on the way and never leading out of
// that folder, whatever was swapped for a link below it since its files were listed: with openat2
// in one call where the system allows it, else one folder at a time.
#include <fcntl.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/unique_fd.hpp"

namespace lv {

// How a file below such a folder is opened to be read. Only a regular file is read (checked once
// it is open): one replaced by a link, a pipe or a device could block or never end.
inline constexpr int kBeneathFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Opens `rel`, a path below the folder open at `dir_fd`, with openat2: no link is followed on the
// way, and the path never leads out of that folder.
int openat2_beneath(int dir_fd, const char* rel, int flags);

// Whether the files below the folder open at `root_fd` can be opened with openat2, tried once on
// that folder itself. A kernel without it fails (ENOSYS), and so do the filters of system calls of
// some containers and sandboxes, which answer a call they do not allow with EPERM or EACCES: the
// files are then opened one folder at a time (FolderChain).
bool opens_beneath(int root_fd);

// Opens files below a folder where openat2 is refused, with what it would give: one folder at a
// time from the folder's descriptor, each opened with O_NOFOLLOW | O_DIRECTORY, then the file with
// the caller's flags (which hold O_NOFOLLOW). So no link is followed on the way, and a name never
// leads out of the folder (the names are the scan's own, never "." or ".."). One per thread: the
// deepest folders of the last file's path stay open, so the next file in the same folder, or in
// one near it, costs few opens however deep it lies, and the descriptors held stay few.
class FolderChain {
 public:
  // Opens `path`, a "/"-separated path of names below the folder open at `root_fd`; -1 when a
  // folder on the way or the file cannot be opened (errno tells why).
  int open(int root_fd, const char* path, int flags);

 private:
  static constexpr std::size_t kKept = 3;

  struct Level {
    std::string name;
    UniqueFd fd;  // closed when not among the deepest kKept
  };

  // The descriptor of the folder that `level` folders of the chain lead to.
  int dir_fd(int root_fd, std::size_t level) const {
    return level == 0 ? root_fd : levels_[level - 1].fd.get();
  }

  std::vector<Level> levels_;           // the folders of the last path, from the root down
  std::vector<std::string_view> dirs_;  // the folders of the path being opened
};

// Opens `rel` below the folder open at `root_fd`: with openat2 where `openat2` (what
// opens_beneath said of that folder), else through the calling thread's `folders`.
inline int open_beneath(int root_fd, const char* rel, int flags, bool openat2, FolderChain& folders) {
  return openat2 ? openat2_beneath(root_fd, rel, flags) : folders.open(root_fd, rel, flags);
}

}  // namespace lv
