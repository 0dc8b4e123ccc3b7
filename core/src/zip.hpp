#pragma once
// Reading ZIP files for an import: members are extracted below a work folder, nested archives
// are followed down to a fixed depth, and every problem becomes a skip count.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scan.hpp"

namespace lv {

// The chosen or found archive is depth 0; nested archives are read down to this depth.
inline constexpr unsigned kMaxZipDepth = 4;
// Most a member may expand: declared size / declared compressed size, rounded down.
inline constexpr std::uint64_t kMaxZipRatio = 200;

struct ZipMember {
  std::string disk_rel;     // below the archive's extraction folder, "/"-separated
  std::string display_rel;  // as the user sees it, relative to the archive
  std::uint64_t size = 0;   // declared uncompressed size; the extracted file has this length
  bool operator==(const ZipMember&) const = default;
};

// The extraction folder of `archive` below `base`: `base` joined with the lower-case hex SHA-256
// of the archive's path (its exact bytes, which for a UTF-8 path are its text).
std::filesystem::path zip_extract_dir(const std::filesystem::path& base,
                                      const std::filesystem::path& archive);

// Reads one archive, extracts its members below `extract_dir` (at disk_prefix + safe name),
// follows nested archives into "<name>.d/" folders, adds to `skipped` and appends to `members`.
// An outer archive is read with empty prefixes and depth 0. When `stop` is given and set, the
// read ends before the next member and in the middle of one (the member's file is removed and
// nothing more is counted).
void scan_zip(const std::filesystem::path& archive, const std::filesystem::path& extract_dir,
              std::string_view disk_prefix, std::string_view display_prefix, unsigned depth, SkipMap& skipped,
              std::vector<ZipMember>& members, const std::atomic<bool>* stop = nullptr);
// The same for the archive open at `archive_fd` (-1: one that could not be opened), which the
// caller keeps open; its offset is moved.
void scan_zip(int archive_fd, const std::filesystem::path& extract_dir, std::string_view disk_prefix,
              std::string_view display_prefix, unsigned depth, SkipMap& skipped,
              std::vector<ZipMember>& members, const std::atomic<bool>* stop = nullptr);

// The indexes of the central directory's records whose stored name holds a NUL byte (which
// libzip hands out changed), read from the archive's bytes themselves. Empty when there is no
// such name or the directory cannot be read.
std::vector<std::uint64_t> zip_names_with_nul(const std::filesystem::path& archive);

// A system or hidden path (__MACOSX, .DS_Store, "._" files, ...), "/"-separated.
bool is_system_path(std::string_view rel_path);

// An entry name made safe to extract: "/" and "\" separate, roots and drive letters in front are
// dropped, "." vanishes, ".." takes back one component. nullopt when the name holds a NUL byte,
// a ".." would climb above the start, or a root or drive follows a component.
std::optional<std::string> safe_zip_name(std::string_view name);

// A stored entry name as text: kept when it is valid UTF-8, else decoded from code page 437.
std::string zip_name_text(std::string_view raw);

// The declared sizes of a member are over the size or expansion limit.
bool zip_member_too_large(std::uint64_t size, std::uint64_t compressed_size);

}  // namespace lv
