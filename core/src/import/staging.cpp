/*
 * Makes the ids of import jobs and the folders their ZIP members are extracted into, and clears
 * such folders away later. A job's path runs from the temporary base through a per-user folder;
 * computing it may create the per-user folder, but the job's own is made only once an archive
 * needs staging. An archive is unpacked under a partial name and then renamed, so whatever stands
 * under the final name is taken as done and skipped.
 */
#include "import/staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cstdlib>
#include <random>
#include <set>

#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "zip.hpp"

namespace lv {

std::string new_client_job_id() {
  std::uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's random source failed: fall back to the standard library's, still unique
    // enough for a local id (it is no secret).
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rd());
  }
  // The low four bits stay random and the high four become 4: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Only the top two bits are fixed, so 0xFF turns into 0xBF and the hex digit is 8, 9, a or b.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 10
  return "lv_" + hex_lower(bytes);
}

std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir) {
  // An existing entry is no failure yet: the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(std::error_code(errno, std::generic_category()));
  struct stat st {};
  // lstat looks at the entry itself; stat would follow a link and accept the folder behind it.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  // The mask 077 covers group and others: 0750 leaves 050 and is refused, 0700 leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::unexpected(std::make_error_code(std::errc::permission_denied));
  return {};
}

std::filesystem::path system_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  const std::filesystem::path own = base / ("loomvault-" + std::to_string(::geteuid()));
  if (ensure_private_dir(own)) return own;
  return base;
}

std::filesystem::path import_temp_dir(std::string_view client_job_id) {
  return system_temp_dir() / (std::string(kImportDirPrefix) + std::string(client_job_id));
}

UnreadZips stage_zip_sources(const std::map<std::int64_t, FileRow>& files,
                             const std::filesystem::path& temp_dir, const SourceRoot& root) {
  UnreadZips unread;
  std::set<std::filesystem::path> archives;
  for (const auto& [idx, row] : files)
    if (row.state != FileState::Verified && row.origin.kind == StoredOrigin::Kind::Zip)
      archives.insert(row.origin.path);
  if (archives.empty()) return unread;
  (void)ensure_private_dir(temp_dir);  // the scan may have made it already

  FolderChain folders;
  for (const auto& archive : archives) {
    const std::filesystem::path target = zip_extract_dir(temp_dir, archive);
    std::error_code ec;
    // A dangling link counts as present too, and so does a path whose status cannot be read: both
    // skip the archive.
    if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) continue;
    const auto fd = root.open(archive.native(), std::nullopt, folders);
    if (!fd) {
      log::warn(fd.error().changed ? "ZIP file not read again: it changed since the scan"
                                   : "ZIP file not read again: the file could not be opened",
                {log::field("cause", fd.error().cause)});
      if (!fd.error().changed) unread.emplace(archive, fd.error());
      continue;
    }
    std::filesystem::path partial = target;
    partial += ".partial";
    std::filesystem::remove_all(partial, ec);  // a leftover of an interrupted extraction
    // These only satisfy scan_zip's parameters: the job's rows exist already, and just the files
    // on disk are wanted here.
    SkipMap scratch_skips;
    std::vector<ZipMember> scratch_members;
    scan_zip(fd->get(), partial, "", "", 0, scratch_skips, scratch_members);
    // If no partial folder was made, the target stays missing and the next run tries this archive
    // again.
    if (std::filesystem::exists(partial, ec)) std::filesystem::rename(partial, target, ec);
  }
  return unread;
}

std::size_t remove_leftover_import_dirs(const std::filesystem::path& temp_dir) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(temp_dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = utf8::lossy_path(it->path().filename());
    // The prefix itself has 17 characters, so a folder named by the bare prefix matches.
    if (name.size() < 17 || !name.starts_with(kImportDirPrefix)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || st.st_uid != ::geteuid()) continue;
    // Only folders and links: a plain file of such a name is not an import folder.
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    std::error_code rm;
    // remove_all does not follow links: a link is removed itself, not what it points to.
    if (std::filesystem::remove_all(it->path(), rm) > 0 && !rm) ++removed;
  }
  return removed;
}

}  // namespace lv
