/*
 * Clears unwanted entries from a drive by a depth-first walk over a stack of open folders, one
 * descriptor per level. Both entry points lead to `sweep_from`, which compares names with
 * `usb_sweep_list()` and then deletes an entry, hands a listed folder to `remove_tree` or
 * `empty_folder`, pushes another folder to be walked, or leaves the entry alone. Deletions name an
 * entry relative to its folder's descriptor, so renaming a folder higher up does not redirect
 * them. Results add up in one `SweepCounts`, where a folder removed whole counts as one.
 */
#include "drive/sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "data.hpp"
#include "names.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace lv {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::error_code last_error() { return {errno, std::generic_category()}; }

// An open folder being listed; owns its stream (and through it the descriptor).
class OpenDir {
 public:
  static std::expected<OpenDir, std::error_code> open_at(int parent, const char* name) {
    int fd = ::openat(parent, name, kDirFlags);
    if (fd < 0) return std::unexpected(last_error());
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      // Saved before the close below, which may overwrite errno.
      auto ec = last_error();
      ::close(fd);
      return std::unexpected(ec);
    }
    return OpenDir(d);
  }
  // The source is left null so that its destructor closes nothing. The stacks need this move,
  // because a growing vector relocates its folders.
  OpenDir(OpenDir&& o) noexcept : dir_(o.dir_) { o.dir_ = nullptr; }
  OpenDir& operator=(OpenDir&&) = delete;
  ~OpenDir() {
    if (dir_ != nullptr) ::closedir(dir_);
  }
  int fd() const { return ::dirfd(dir_); }
  // The next entry other than "." and "..", or nullptr at the end (or on a read error).
  dirent* next() {
    while (true) {
      errno = 0;
      dirent* e = ::readdir(dir_);
      if (e == nullptr) return nullptr;
      std::string_view n(e->d_name);
      if (n != "." && n != "..") return e;
    }
  }

 private:
  explicit OpenDir(DIR* d) : dir_(d) {}
  DIR* dir_;
};

enum class Kind { folder, other };

// The entry's own type, links not followed; a type that cannot be read counts as a file.
Kind kind_of(int dir_fd, const dirent* e) {
  if (e->d_type == DT_DIR) return Kind::folder;
  // Some file systems leave the type unknown, and only then is a stat call spent on the entry.
  if (e->d_type != DT_UNKNOWN) return Kind::other;
  struct stat st {};
  if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::other;
  return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

bool matches_any(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& item : list)
    if (ascii::iequals(item, name)) return true;
  return false;
}

// Unlike `matches_any`, this comparison is case-sensitive.
bool has_any_prefix(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& item : list)
    if (name.starts_with(item)) return true;
  return false;
}

// Removes the folder `name` of `parent` with everything in it, never following a link.
bool remove_tree(int parent, const char* name) {
  struct Level {
    OpenDir dir;
    std::string name;  // the folder's name in the folder above
  };
  std::vector<Level> stack;
  {
    auto d = OpenDir::open_at(parent, name);
    if (!d) return false;
    stack.push_back({std::move(*d), name});
  }
  // A file that cannot be deleted does not stop its siblings from being tried. The failure takes
  // effect when the folder's listing ends, as a folder that still holds something cannot be
  // removed.
  bool ok = true;
  while (!stack.empty()) {
    // This reference dies when the stack grows or shrinks, so each round takes it afresh.
    Level& top = stack.back();
    dirent* e = top.dir.next();
    if (e != nullptr) {
      if (kind_of(top.dir.fd(), e) == Kind::folder) {
        // Depth is counted from the removed folder itself, not from the drive's top. What was
        // deleted before giving up stays deleted.
        if (static_cast<int>(stack.size()) >= kSweepDepthLimit) return false;
        auto d = OpenDir::open_at(top.dir.fd(), e->d_name);
        if (d) {
          std::string child = e->d_name;
          stack.push_back({std::move(*d), std::move(child)});
          continue;
        }
        // Not a folder any more (swapped for a link or a file): remove it as what it is now.
      }
      if (::unlinkat(top.dir.fd(), e->d_name, 0) != 0) ok = false;
      continue;
    }
    // The name is moved out first because the pop destroys the level, closing its descriptor
    // before the folder is removed through the one above.
    std::string done = std::move(top.name);
    stack.pop_back();
    const int above = stack.empty() ? parent : stack.back().dir.fd();
    if (!ok) return false;
    if (::unlinkat(above, done.c_str(), AT_REMOVEDIR) != 0) return false;
  }
  return ok;
}

void count(SweepCounts& counts, bool ok) {
  if (ok)
    ++counts.removed;
  else
    ++counts.failed;
}

void log_unreadable(std::error_code ec) {
  log::emit(log::Level::debug, "folder not readable during sweep", {log::field("error", ec.message())});
}

// Takes out every item of a folder whose contents alone are swept; the folder stays.
void empty_folder(int parent, const char* name, SweepCounts& counts) {
  // A folder that cannot be opened counts as one failure, whatever it holds. Otherwise each direct
  // item counts once, a subfolder with its whole tree included.
  auto d = OpenDir::open_at(parent, name);
  if (!d) {
    ++counts.failed;
    return;
  }
  while (dirent* e = d->next()) {
    if (kind_of(d->fd(), e) == Kind::folder)
      count(counts, remove_tree(d->fd(), e->d_name));
    else
      count(counts, ::unlinkat(d->fd(), e->d_name, 0) == 0);
  }
}

// Sweeps below the folder `top` of `at`.
std::expected<void, std::error_code> sweep_from(int at, const char* top, bool remove_non_designs,
                                                SweepCounts& counts) {
  const SweepList& list = usb_sweep_list();
  std::vector<OpenDir> stack;
  {
    auto d = OpenDir::open_at(at, top);
    if (!d) return std::unexpected(d.error());
    stack.push_back(std::move(*d));
  }
  while (!stack.empty()) {
    OpenDir& dir = stack.back();
    dirent* e = dir.next();
    if (e == nullptr) {
      stack.pop_back();
      continue;
    }
    const int fd = dir.fd();
    // The converted name serves only for matching. System calls get the raw `d_name`, since the
    // conversion may change bytes that are not valid UTF-8.
    const std::string name = utf8::lossy(e->d_name);
    if (kind_of(fd, e) == Kind::folder) {
      if (matches_any(list.folders, name)) {
        count(counts, remove_tree(fd, e->d_name));
      } else if (matches_any(list.folder_contents_only, name)) {
        // Both listed cases come before the depth check, so a listed folder at the limit is still
        // dealt with.
        empty_folder(fd, e->d_name, counts);
      } else if (static_cast<int>(stack.size()) >= kSweepDepthLimit) {
        // The stack includes the top folder: with a limit of 128, folders 1 to 127 levels down are
        // entered and one at level 128 is counted as failed.
        ++counts.failed;
      } else {
        auto sub = OpenDir::open_at(fd, e->d_name);
        if (!sub) {
          log_unreadable(sub.error());
          ++counts.failed;
        } else {
          stack.push_back(std::move(*sub));
        }
      }
      continue;
    }
    bool remove = matches_any(list.files, name) || has_any_prefix(list.file_prefixes, name);
    if (!remove && remove_non_designs) {
      auto group = format_group_of(extension_lower(name));
      // Companion files stay along with the designs. Any other group is removed, and links get
      // here too because `kind_of` reports them as `other`.
      remove = !(group == FormatGroup::embroidery || group == FormatGroup::companion);
    }
    if (remove) count(counts, ::unlinkat(fd, e->d_name, 0) == 0);
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> sweep_volume(const std::filesystem::path& top, bool remove_non_designs,
                                                  SweepCounts& counts) {
  // `AT_FDCWD` makes a relative `top` start from the current working directory.
  return sweep_from(AT_FDCWD, top.c_str(), remove_non_designs, counts);
}

std::expected<SweepCounts, std::error_code> sweep_mount(int top_fd) {
  SweepCounts counts;
  // Opening "." yields a separate descriptor with its own reading position, so the walk closes
  // that one and `top_fd` stays open for the caller.
  auto r = sweep_from(top_fd, ".", false, counts);
  if (!r) return std::unexpected(r.error());
  return counts;
}

}  // namespace lv
