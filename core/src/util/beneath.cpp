#include "util/beneath.hpp"

#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace lv {

int openat2_beneath(int dir_fd, const char* rel, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, dir_fd, rel, &how, sizeof how));
}

bool opens_beneath(int root_fd) {
  const UniqueFd fd(openat2_beneath(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return static_cast<bool>(fd);
}

int FolderChain::open(int root_fd, const char* path, int flags) {
  static constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  const std::string_view rel(path);
  const std::size_t file_at = rel.rfind('/') + 1;  // 0 for a file in the root itself
  dirs_.clear();
  for (std::size_t at = 0; at < file_at;) {
    const std::size_t end = rel.find('/', at);
    dirs_.push_back(rel.substr(at, end - at));
    at = end + 1;
  }
  std::size_t shared = 0;
  while (shared < levels_.size() && shared < dirs_.size() && levels_[shared].name == dirs_[shared]) ++shared;
  levels_.resize(shared);
  // Down from the deepest folder still open on the way, or from the root.
  std::size_t i = shared;
  while (i > 0 && !levels_[i - 1].fd) --i;
  for (; i < dirs_.size(); ++i) {
    // Only the deepest folders stay open: the descriptors do not grow with the depth.
    if (i >= kKept) levels_[i - kKept].fd.close();
    if (i == levels_.size()) levels_.push_back(Level{std::string(dirs_[i]), UniqueFd()});
    levels_[i].fd = UniqueFd(::openat(dir_fd(root_fd, i), levels_[i].name.c_str(), kFolderFlags));
    if (!levels_[i].fd) {
      const int error = errno;
      levels_.resize(i);
      errno = error;
      return -1;
    }
  }
  return ::openat(dir_fd(root_fd, dirs_.size()), path + file_at, flags);
}

}  // namespace lv
