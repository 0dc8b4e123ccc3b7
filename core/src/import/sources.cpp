#include "import/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "util/text.hpp"

namespace lv {
namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

std::unexpected<SourceError> changed(std::string cause) {
  return std::unexpected(SourceError{true, std::move(cause)});
}

// A link on the way or at the end, or a file where a folder was.
bool is_link_in_the_way(int e) { return e == ELOOP || e == EXDEV || e == ENOTDIR; }

// Whether opening failed with `e` because what stands there is not what the scan found: a link
// or a file in the way, the file or a folder gone (on a network file system too), a socket or a
// device with no driver in its place.
bool is_change(int e) {
  return is_link_in_the_way(e) || e == ENOENT || e == ESTALE || e == ENXIO || e == ENODEV;
}

std::unexpected<SourceError> open_failure(int e) {
  return std::unexpected(SourceError{
      is_change(e),
      is_link_in_the_way(e) ? "not reached as the scan found it (" + errno_text(e) + ")" : errno_text(e)});
}

// What stands at `fd` (-1: nothing could be opened, errno tells why), if it is not a regular file
// of `size` bytes.
std::expected<UniqueFd, SourceError> regular_file(UniqueFd fd, std::optional<std::uint64_t> size) {
  if (!fd) return open_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(SourceError{false, errno_text(errno)});
  if (S_ISDIR(st.st_mode)) return changed("a folder");
  if (S_ISFIFO(st.st_mode)) return changed("a pipe");
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return changed("a device");
  if (!S_ISREG(st.st_mode)) return changed("not a regular file");
  if (size && static_cast<std::uint64_t>(st.st_size) != *size) return changed("another length");
  return fd;
}

// Whether `rel` is made of names only, as the scan lists them: no empty piece, no "." or "..". One
// folder at a time, a ".." would lead out of the chosen folder, where openat2 refuses it.
bool names_only(std::string_view rel) {
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view piece = rel.substr(at, end - at);
    if (piece.empty() || piece == "." || piece == "..") return false;
    at = end + 1;
  }
  return true;
}

}  // namespace

std::string SourceError::text() const {
  return (changed ? "changed since the scan: " : "the file could not be opened: ") + cause;
}

SourceRoot::SourceRoot(std::string root_path) : path_(std::move(root_path)) {
  if (path_.empty() || path_.find('\0') != std::string::npos) {
    open_error_ = EINVAL;
    return;
  }
  fd_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_) {
    open_error_ = errno;  // ENOTDIR for a ZIP chosen as the root
    return;
  }
  openat2_ = opens_beneath(fd_.get());
  root_chars_ = path_.size() + (path_.back() != '/');
}

std::expected<UniqueFd, SourceError> SourceRoot::open(const std::string& path,
                                                      std::optional<std::uint64_t> size,
                                                      FolderChain& folders) const {
  if (path == path_) {
    // A ZIP chosen as the root: opened by its path, as the scan did.
    return regular_file(UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)), size);
  }
  if (!fd_)
    return std::unexpected(SourceError{
        is_change(open_error_), "the chosen folder cannot be opened (" + errno_text(open_error_) + ")"});
  const bool below = path.size() > root_chars_ && path.starts_with(path_) && path[root_chars_ - 1] == '/' &&
                     path.find('\0') == std::string::npos;
  // A path the scan could not have listed: nothing to compare with what stands there now.
  if (!below || !names_only(std::string_view(path).substr(root_chars_)))
    return std::unexpected(SourceError{false, "not below the chosen folder"});
  const char* rel = path.c_str() + root_chars_;
  return regular_file(UniqueFd(open_beneath(fd_.get(), rel, kBeneathFileFlags, openat2_, folders)), size);
}

std::string chosen_root_path(std::string_view root_text, const std::filesystem::path& listed) {
  const std::string& path = listed.native();
  const auto ends_at = [&](std::size_t n) {
    return n == path.size() || path[n] == '/' || path[n - 1] == '/';
  };
  if (root_text.empty() || (path.starts_with(root_text) && ends_at(root_text.size())))
    return std::string(root_text);
  for (std::size_t n = 1; n <= path.size(); ++n)
    if (ends_at(n) && utf8::lossy(std::string_view(path).substr(0, n)) == root_text) return path.substr(0, n);
  return std::string(root_text);
}

std::expected<UniqueFd, SourceError> open_extracted_member(const std::filesystem::path& path,
                                                           std::optional<std::uint64_t> size) {
  return regular_file(UniqueFd(::open(path.c_str(), kBeneathFileFlags)), size);
}

}  // namespace lv
