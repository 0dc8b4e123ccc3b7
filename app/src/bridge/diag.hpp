#pragma once
// The diagnostics report: version and build, the system, the web view, the import jobs and the
// newest 200 log lines, put on the clipboard for the user to paste into a message to support.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"

namespace lv {
class JobStore;
struct ImportCore;
}  // namespace lv

namespace lv::diag {

inline constexpr std::size_t kLogLines = 200;
// The most read of one log file: its last bytes.
inline constexpr std::size_t kLogFileMaxBytes = 16 * 1024 * 1024;

// The entry's path when its extension is exactly "log", nothing otherwise.
std::optional<std::filesystem::path> log_file_filter(const std::filesystem::path& entry);

// "state {"file state": count, ...}" per job, newest first, joined with "; "; empty without a
// store or when the jobs cannot be listed.
std::string jobs_text(JobStore* store);

// What the report takes out of its log lines.
struct Secrets {
  // Every sign-in token the program has held in this run.
  std::vector<std::string> tokens;
  // The prefix of the service's tokens: any run of it followed by token characters goes too.
  std::string token_prefix;
};

// What the report reads of the import side, taken at one moment.
struct Snapshot {
  std::string jobs;  // jobs_text of the job store
  Secrets secrets;
};

// The snapshot of the import core (empty without one).
Snapshot take_snapshot(const ImportCore* core);

// The newest 200 lines of the log files of `dir`, each file read as it stands (bytes that are no
// UTF-8 replaced with U+FFFD), cleaned, joined with line feeds.
std::string log_text(const std::filesystem::path& dir, const Secrets& secrets = {});

// A log line without secrets: the tokens held and every run of the token form, the value of
// every name that says it is secret (the credentials of Authorization and Proxy-Authorization
// headers among them) and bearer values, and the user info, query and fragment of every address
// become "[removed]" or go (all of an address up to the next blank, where its user info cannot be
// told from the rest); the rest of the line, a closing bracket or punctuation after an address
// included, stays.
std::string clean_log_line(std::string_view line, const Secrets& secrets = {});

std::string format_report(std::string_view os_version, std::string_view webview_version,
                          std::string_view jobs, std::string_view log);

// One trimmed line naming the system's version; empty when it cannot be had.
std::string os_version_text();

// The report from the application's import core and the given sources.
std::string diagnostics_report(shell::AppHandle& app, const std::filesystem::path& log_dir,
                               std::string_view os_version, std::string_view webview_version);

// Builds the report and replaces the clipboard's content with it. Shows and logs nothing.
void collect_diagnostics(shell::AppHandle& app);

}  // namespace lv::diag
