/*
 * Replaces the installed program with a new version by unpacking it beside the running one and
 * switching a link. find_install_root decides whether the running program sits in a layout that
 * can be replaced. install_package then unpacks into a staging folder, checks for the program,
 * flushes the tree, renames it to its version name and calls switch_current. The order matters:
 * the link moves last, after the files it leads to have been flushed. Errors travel back as text.
 */
#include "update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

namespace lv::update {

namespace fs = std::filesystem;

namespace {

std::unexpected<std::string> fail(std::string what) {
  return std::unexpected("the update could not be installed: " + what);
}

// Digits and dots only, with no dot in front: "1.2.0" passes, while "", "..", "1/2" and a
// ".staging-" name do not. The name can therefore be joined to the versions folder without leaving
// it.
bool is_version_name(std::string_view v) {
  if (v.empty() || v.front() == '.') return false;
  for (const char c : v)
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  return true;
}

// The entry name without leading "./", or an error when it could leave the folder.
std::expected<std::string, std::string> clean_name(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name == ".") return std::string();
  // Checked after the stripping above, so ".//tmp/x", which becomes "/tmp/x", is refused too.
  if (name.front() == '/') return fail("the package holds an absolute name");
  std::string_view rest = name;
  while (true) {
    const auto slash = rest.find('/');
    // Compares whole parts, so "a..b" passes while "a/../../evil" fails at its second part.
    // Without a slash, substr takes all that is left, which checks the last part as well.
    if (rest.substr(0, slash) == "..") return fail("the package holds a name with \"..\"");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(name);
}

// A link stays inside when it is relative and never climbs: every link then points at or below
// its own folder, so no chain of links leaves the version folder.
bool link_stays_inside(std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  while (true) {
    const auto slash = target.find('/');
    // Also refuses "lib/../x", although it seems to end inside: if "lib" were itself a link, ".."
    // would start from where that link leads.
    if (target.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    target.remove_prefix(slash + 1);
  }
}

// Reading rights are enough for fsync. A folder is flushed so that the names in it last, not just
// the contents of its files. O_NOFOLLOW makes a link fail instead of flushing its target.
bool fsync_path(const fs::path& p, bool directory) {
  const int fd = ::open(p.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Every file and folder of the tree, then the tree itself, reach the disk.
bool flush_tree(const fs::path& dir) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_regular_file(st) && !fsync_path(it->path(), false)) return false;
    if (fs::is_directory(st) && !fsync_path(it->path(), true)) return false;
  }
  // A failed step of the iterator ends the loop with ec set, so an incomplete walk counts as a
  // failure.
  return !ec && fsync_path(dir, true);
}

// Twelve hex digits, 48 bits, keep a name left by an interrupted run from blocking the next: both
// users of the suffix need a name that does not exist yet.
std::string random_suffix() {
  std::random_device rd;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kHex[rd() % 16]);
  return s;
}

struct ArchiveReader {
  archive* a = archive_read_new();
  ~ArchiveReader() { archive_read_free(a); }
};
struct ArchiveWriter {
  archive* a = archive_write_disk_new();
  ~ArchiveWriter() { archive_write_free(a); }
};

std::expected<void, std::string> extract(std::string_view package, const fs::path& staging) {
  ArchiveReader in;
  ArchiveWriter out;
  if (!in.a || !out.a) return fail("out of memory");
  archive_read_support_format_tar(in.a);
  archive_read_support_format_gnutar(in.a);
  archive_read_support_filter_all(in.a);
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                            ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  if (archive_read_open_memory(in.a, package.data(), package.size()) != ARCHIVE_OK)
    return fail("the package is not a readable archive");
  while (true) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) return fail("the package is not a readable archive");
    auto name = clean_name(archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    if (!name) return std::unexpected(name.error());
    // The package's own "./" entry cleans to nothing and is skipped: the staging folder exists
    // already and keeps its mode.
    if (name->empty()) continue;
    // Asked before the type, because a hard link can carry the type of a regular file and would
    // pass the test below.
    if (archive_entry_hardlink(entry) != nullptr) return fail("the package holds a hard link");
    const auto type = archive_entry_filetype(entry);
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !link_stays_inside(target)) return fail("the package holds a link leading out");
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return fail("the package holds a device, FIFO or socket");
    }
    const auto mode = archive_entry_perm(entry);
    if (mode & (S_ISUID | S_ISGID)) return fail("the package holds a set-id file");
    archive_entry_set_perm(entry, mode & 0777);
    archive_entry_set_pathname(entry, (staging / *name).c_str());
    if (archive_write_header(out.a, entry) != ARCHIVE_OK)
      return fail(std::string("cannot write ") + *name + ": " + archive_error_string(out.a));
    if (type == AE_IFREG) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      while (true) {
        const int rb = archive_read_data_block(in.a, &buf, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb != ARCHIVE_OK) return fail("the package is not a readable archive");
        if (archive_write_data_block(out.a, buf, size, offset) != ARCHIVE_OK)
          return fail(std::string("cannot write ") + *name + ": " + archive_error_string(out.a));
      }
    }
    if (archive_write_finish_entry(out.a) != ARCHIVE_OK)
      return fail(std::string("cannot write ") + *name + ": " + archive_error_string(out.a));
  }
  // Closing applies the folder modes and times that libarchive puts off until the entries are
  // written, so it must come before the tree is flushed.
  if (archive_write_close(out.a) != ARCHIVE_OK) return fail("cannot finish writing the new version");
  return {};
}

// Removes a folder on every way out unless released.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

std::expected<InstallRoot, std::string> find_install_root(const fs::path& executable) {
  std::error_code ec;
  const auto cannot = [] { return std::unexpected(std::string(kCannotUpdateItself)); };
  // With links resolved, a start through `current/loomvault` becomes `versions/1.1.1/loomvault`,
  // and its two parents give the version folder and the versions folder.
  const fs::path exe = fs::canonical(executable, ec);
  if (ec) return cannot();
  const fs::path version_dir = exe.parent_path();
  const fs::path versions = version_dir.parent_path();
  if (versions.filename() != "versions" || !is_version_name(version_dir.filename().string())) return cannot();
  InstallRoot root{versions.parent_path(), exe.filename().string()};
  if (!fs::is_symlink(fs::symlink_status(root.current_link(), ec)) || ec) return cannot();
  const fs::path current = fs::canonical(root.current_link(), ec);
  if (ec || current != version_dir) return cannot();
  if (::access(root.root.c_str(), W_OK) != 0 || ::access(versions.c_str(), W_OK) != 0) return cannot();
  return root;
}

std::expected<void, std::string> switch_current(const InstallRoot& root, const fs::path& target) {
  // symlink fails on an existing name, so the new link is made under a spare one; rename then
  // replaces `current` in one step, and there is no moment without it.
  const fs::path fresh = root.root / (".current-" + random_suffix());
  if (::symlink(target.c_str(), fresh.c_str()) != 0)
    return fail(std::string("cannot make the link: ") + std::strerror(errno));
  if (::rename(fresh.c_str(), root.current_link().c_str()) != 0) {
    // Saved first, because unlink can change errno.
    const int err = errno;
    ::unlink(fresh.c_str());
    return fail(std::string("cannot switch to the new version: ") + std::strerror(err));
  }
  fsync_path(root.root, true);
  return {};
}

std::expected<fs::path, std::string> install_package(const InstallRoot& root, std::string_view version,
                                                     std::string_view package,
                                                     const std::function<bool()>& may_switch) {
  if (!is_version_name(version))
    return fail("the version \"" + std::string(version) + "\" is not a folder name");
  std::error_code ec;
  const fs::path previous = fs::read_symlink(root.current_link(), ec);
  if (ec) return fail(std::string(kCannotUpdateItself));
  const fs::path target = root.versions() / std::string(version);
  // Lies in the versions folder, so the later rename stays within one directory. The leading dot
  // keeps is_version_name from taking a leftover for a version.
  const fs::path staging = root.versions() / (".staging-" + std::string(version) + "-" + random_suffix());
  if (!fs::create_directory(staging, ec) || ec)
    return fail("cannot make the staging folder: " + ec.message());
  RemoveOnExit cleanup{staging};
  ::chmod(staging.c_str(), 0755);

  if (auto r = extract(package, staging); !r) return std::unexpected(r.error());
  struct stat st {};
  const fs::path program = staging / root.program;
  // lstat does not follow links, so a link with the program's name is refused even when it leads
  // to an executable.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return fail("the package does not hold the program");
  if (!flush_tree(staging)) return fail("cannot write the new version to disk");

  // A folder of that version left by an earlier attempt is not the running one (the running
  // version is older): it makes way.
  if (fs::exists(fs::symlink_status(target, ec))) {
    // Links are followed here: installing 1.1.1 while `current` leads to `versions/1.1.1` stops at
    // this point, before the removal.
    if (fs::equivalent(target, root.current_link(), ec))
      return fail("the version is already the running one");
    fs::remove_all(target, ec);
    if (ec) return fail("cannot remove an earlier copy of the version: " + ec.message());
  }
  // Asked after the slow unpacking and flushing, so that the answer is fresh. An empty function
  // counts as yes; on a no, cleanup removes the staging folder.
  if (may_switch && !may_switch()) return fail("work started while the update was being installed");
  if (::rename(staging.c_str(), target.c_str()) != 0)
    return fail(std::string("cannot move the new version in place: ") + std::strerror(errno));
  cleanup.path = target;  // removed again if the switch fails
  fsync_path(root.versions(), true);
  // A relative target is resolved from the root, where the link lies, so the link still leads to
  // its version after the root is moved.
  if (auto r = switch_current(root, fs::path("versions") / std::string(version)); !r)
    return std::unexpected(r.error());
  cleanup.path.clear();
  return previous;
}

}  // namespace lv::update
