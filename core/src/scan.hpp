#pragma once
// The scanner: turns a chosen folder or ZIP file into the list of files to import, with their
// SHA-256, and counts every file it leaves out by reason.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "scan_blocks.hpp"

namespace lv {

// Skip counts by key ("same_name", "too_large", "psd", ...), ordered by the bytes of the key.
using SkipMap = std::map<std::string, std::uint64_t>;

// The skip keys with a fixed meaning; any other key is the extension of a file of no known type.
namespace skip {
inline constexpr std::string_view same_name = "same_name";
inline constexpr std::string_view long_name = "long_name";
inline constexpr std::string_view deep_zip = "deep_zip";
inline constexpr std::string_view protected_zip = "protected_zip";
inline constexpr std::string_view damaged_zip = "damaged_zip";
inline constexpr std::string_view too_large = "too_large";
inline constexpr std::string_view executable = "executable";
inline constexpr std::string_view unreadable = "unreadable";
inline constexpr std::string_view unknown = "unknown";
inline constexpr std::string_view system = "system";
}  // namespace skip

// Adds 1 to the count of `key`.
void count_skip(SkipMap& skipped, std::string_view key);

// Largest file or ZIP member that is added (5 GiB; exactly this passes).
inline constexpr std::uint64_t kMaxFileBytes = 5368709120ULL;

// Where the bytes of an accepted file come from.
struct FromFile {
  std::string path;  // the file itself: the root joined with its relative path
  bool operator==(const FromFile&) const = default;
};
struct FromZip {
  std::string archive;  // the archive the walk met (or the chosen root archive)
  std::string inner;    // the member's path below the archive's extraction folder
  bool operator==(const FromZip&) const = default;
};
using FileOrigin = std::variant<FromFile, FromZip>;

struct ScannedFile {
  std::string rel_path;  // components joined by "/", never a leading "/"
  std::string sha256;    // 64 lower-case hex digits
  FileOrigin origin;
  std::uint64_t size = 0;  // the number of bytes that were hashed
};

struct ScanResult {
  std::string root_name;
  std::vector<ScannedFile> files;  // in scan order
  SkipMap skipped;
  std::uint64_t total_bytes = 0;  // sum of `size` over `files`
};

// An accepted file before hashing.
struct FileCandidate {
  std::string rel_path;
  std::string disk_path;   // where the bytes are read
  std::uint64_t size = 0;  // from the walk's metadata, or the size a ZIP member declares
  // The origin when it is not the file at disk_path (a ZIP member); null: FromFile{disk_path}.
  std::unique_ptr<FileOrigin> other_origin;

  FileOrigin origin() const { return other_origin ? *other_origin : FileOrigin(FromFile{disk_path}); }
};

// The Unicode lower-case forms of texts, kept compactly: the forms one after another in large
// blocks, found through an open-addressing table of their hashes.
class LowerCaseSet {
 public:
  LowerCaseSet() = default;
  LowerCaseSet(LowerCaseSet&&) = default;
  LowerCaseSet& operator=(LowerCaseSet&&) = default;

  // Adds the lower-case form of `text`; false when that form was there already.
  bool insert(std::string_view text);
  std::size_t size() const { return count_; }

 private:
  struct Slot {
    const char* text = nullptr;  // null: free
    std::uint32_t size = 0;
    std::uint32_t hash = 0;  // the low bits of the text's hash, which also place it
  };
  bool insert_form(std::string_view form);
  void grow();

  std::vector<Slot> slots_;  // a power of two, at most half used
  std::size_t count_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* next_ = nullptr;  // where the next form goes in the last block
  std::size_t block_left_ = 0;
  std::string scratch_;
};

// What the scanning thread collects while it walks. A candidate stays where it was put until
// the scan's end (the hashing threads read it in place).
struct ScanState {
  BlockList<FileCandidate> files;
  LowerCaseSet seen;  // Unicode lower-case form of every accepted rel_path
  SkipMap skipped;
};

enum class ScanPhase : std::uint8_t { finding = 0, checking = 1, finished = 2 };

struct ScanProgress {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  std::uint64_t total = 0;
  ScanPhase phase = ScanPhase::finding;
  bool operator==(const ScanProgress&) const = default;
};

// Called from the scanning thread and from the hashing threads, also at the same time.
using ScanProgressFn = std::function<void(const ScanProgress&)>;

struct ScanError {
  enum class Kind : std::uint8_t { stopped, unopenable };
  Kind kind = Kind::stopped;
  std::error_code system;  // for `unopenable`

  // "the scan was stopped" / "that folder couldn't be opened"
  std::string_view text() const;
};

#ifdef LV_TEST_HOOKS
// Tests only. `before_metadata_wake`: called on a hashing thread that has marked a run of folder
// entries' metadata read, just before it wakes the walk through `wake`. `after_metadata_offered`:
// called on the walking thread once it has offered the runs of a folder it listed to the hashing
// threads, before it reads any of them itself. `before_checking_report`: called on a thread that
// has hashed a file, before it reports it. `after_total_known`: called on the walking thread once
// the walk has ended and the hashing threads know the total.
namespace scan_hooks {
extern std::function<void(const std::atomic<std::uint32_t>& wake)> before_metadata_wake;
extern std::function<void()> after_metadata_offered;
extern std::function<void()> before_checking_report;
extern std::function<void()> after_total_known;
}  // namespace scan_hooks
#endif

// Scans a folder (walking it, extracting the ZIP files in it below `work_dir`) or a ZIP file and
// hashes every accepted file on `threads` hashing threads (at least 1). `stop` is only read.
// Everything extracted stays in `work_dir`, whatever the outcome.
std::expected<ScanResult, ScanError> scan_source(const std::filesystem::path& root,
                                                 const std::filesystem::path& work_dir, unsigned threads,
                                                 const std::atomic<bool>& stop,
                                                 const ScanProgressFn& progress);

// Counts one skip key for the file or appends it to the candidates. An empty `disk_path` with a
// `FromFile` origin reads the bytes from the origin's path.
void classify_file(ScanState& state, std::string rel_path, std::string disk_path, std::uint64_t size,
                   FileOrigin origin);

// The hashing threads a scan is given: the CPUs this process may run on, clamped to 2..8.
unsigned scan_threads_for_this_process();

// One text per key that has one ("3 listed twice", "2 .psd"), in the map's order.
std::vector<std::string> skipped_texts(const SkipMap& skipped);

// The display name of a source: the stem of a ZIP file, else the last component;
// "My designs" when there is none.
std::string root_name_of(const std::filesystem::path& root);

}  // namespace lv
