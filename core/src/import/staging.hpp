#pragma once
// Client job ids, the temporary folder of each job, and the extraction of ZIP sources again
// before an upload run.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "import/sources.hpp"
#include "job_store.hpp"

namespace lv {

inline constexpr std::string_view kImportDirPrefix = "loomvault-import-";

// "lv_" and the 32 lower-case hex digits of a random version-4 UUID.
std::string new_client_job_id();

// Where import folders live: a folder of this user's own ("loomvault-<uid>", mode 0700, created
// when missing and used only when it is a real folder owned by this user and closed to others)
// in $TMPDIR when that is set, else in /tmp; that base itself when the folder cannot be had.
std::filesystem::path system_temp_dir();

// The job's temporary folder (only computed): system_temp_dir() / ("loomvault-import-" + id).
std::filesystem::path import_temp_dir(std::string_view client_job_id);

// Creates `dir` with mode 0700 when missing. Fails when something else stands there: a link,
// a file, or a folder that belongs to another user or that others may enter.
std::expected<void, std::error_code> ensure_private_dir(const std::filesystem::path& dir);

// Extracts again every archive that still has files to send and whose extraction folder is
// missing. Each archive is reached from `root` as the scan found it (one that cannot be, such as
// one behind a link, is logged and left). Each is extracted into a ".partial" folder first and
// renamed when done, so an interrupted extraction is redone next time, never half used. Failures
// are dropped: the uploads of members that could not be extracted fail on their own. Returns the
// archives that could not be opened for an error that is no change (no descriptor left, an
// input/output error), whose members then fail with that error.
UnreadZips stage_zip_sources(const std::map<std::int64_t, FileRow>& files,
                             const std::filesystem::path& temp_dir, const SourceRoot& root);

// Removes leftover import folders from `temp_dir` (the system temporary folder at start-up):
// folders and links named "loomvault-import-..." that belong to this user (any other entry
// stays). Links are removed, never
// followed. Returns how many entries were removed; errors are ignored.
std::size_t remove_leftover_import_dirs(const std::filesystem::path& temp_dir);

}  // namespace lv
