#pragma once
// Where the import reads the files of a job again: below the folder the user chose, opened once
// for the run, following no link below it, as the scan did. A ZIP chosen as the root is opened by
// its path, and the extracted members of ZIP files in the job's own temporary folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/beneath.hpp"
#include "util/unique_fd.hpp"

namespace lv {

// Why a file of a job could not be read as the scan found it.
struct SourceError {
  // Whether it is a change: what the scan would now see differently (a link or another type of
  // file in its way, the file or a folder on its way gone, another length). Any other error (no
  // descriptor left, an input/output error, a refused permission, no memory) is none.
  bool changed = false;
  std::string cause;

  // "changed since the scan: <cause>", or "the file could not be opened: <cause>".
  std::string text() const;
};

// The ZIP files of a job, by their listed path, that could not be read again, and why.
using UnreadZips = std::map<std::filesystem::path, SourceError>;

// The chosen folder of a job, held open for a run. Every file of it that the import reads (a file
// to send, a ZIP to read again) is reached from that descriptor. The folder itself is opened by its
// path, as the user chose it (a link to a folder is followed, as the scan does).
class SourceRoot {
 public:
  // `root_path`: the job's root path as stored. A ZIP chosen as the root is not opened here.
  explicit SourceRoot(std::string root_path);

  // Opens `path`, as the scan listed it, for reading: the root itself (a ZIP chosen as the root),
  // by its path; else a path below the root, from the root's descriptor. Only a regular file is
  // handed back, and with `size`, only one of that many bytes. The error names its cause, for the
  // log: a link on the way, a pipe, a device, a folder or a file gone are changes since the scan.
  // `folders`: the calling thread's own.
  std::expected<UniqueFd, SourceError> open(const std::string& path, std::optional<std::uint64_t> size,
                                            FolderChain& folders) const;

 private:
  std::string path_;
  UniqueFd fd_;
  int open_error_ = 0;  // why the folder could not be opened
  bool openat2_ = false;
  std::size_t root_chars_ = 0;  // the bytes of its path with the slash after it
};

// The bytes of the chosen folder's path. The job keeps that path as text, with bytes that are not
// UTF-8 replaced; the paths the scan listed below it (`listed`: any of them) keep their bytes, so
// the chosen path is the start of `listed` that reads as `root_text`. `root_text` itself when no
// start of it does.
std::string chosen_root_path(std::string_view root_text, const std::filesystem::path& listed);

// Opens the extracted member of a ZIP at `path` in the job's temporary folder, with the same checks.
std::expected<UniqueFd, SourceError> open_extracted_member(const std::filesystem::path& path,
                                                           std::optional<std::uint64_t> size);

}  // namespace lv
