#pragma once
// The upload of one file to the pre-signed address of its ticket: the file is read and encrypted
// into an LVE1 object on a thread of its own, streamed by one PUT through a channel of at most
// four pieces, and checked by the etag the storage answers (the MD5 of the body). An object of
// one chunk is made whole in memory the uploading thread keeps, and sent from there; its MD5 is
// made meanwhile together with those of other upload threads' objects.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "api.hpp"
#include "import/import_control.hpp"
#include "import/server_jobs.hpp"
#include "import/sources.hpp"
#include "import/state_writes.hpp"
#include "lve1.hpp"
#include "records.hpp"
#include "util/channel.hpp"
#include "util/clock.hpp"
#include "util/limiter.hpp"
#include "util/md5_lanes.hpp"
#include "util/sha256.hpp"

namespace lv {

inline constexpr std::size_t kNormalUploads = 8;
inline constexpr std::size_t kWidenedUploads = 16;
inline constexpr std::uint64_t kWidenAfterSuccesses = 100;
inline constexpr std::uint32_t kMaxUploadAttempts = 5;

// The concurrency control shared by the uploads of one run: 8 at a time, 16 after 100 uploads
// in a row succeeded, back to 8 at the next one that does not.
class UploadGate {
 public:
  Limiter limiter{kNormalUploads};

  // Called once per finished upload, before its permit goes back. Streak, flag and limit change
  // together, so a failure always brings the limit back to 8.
  void record(bool uploaded);
  std::uint64_t streak() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t streak_ = 0;
  bool widened_ = false;
};

struct UploadResult {
  enum class Kind { Uploaded, NewTicket, Failed, Stopped };
  Kind kind = Kind::Failed;
  std::string etag;  // Uploaded: as received, quotes removed
};

// What an upload thread keeps from one file to the next: the memory of a one-chunk object, its
// SHA-256, the cipher set up with the job's key, and the folders on the way to the last file.
struct UploadScratch {
  FolderChain folders;  // below the run's chosen folder, where openat2 is refused
  std::vector<std::uint8_t> object;
  Sha256 sha;
  // A writer for another object under the same key; `writer_job` is the job whose key it holds.
  std::optional<Lve1Writer> writer;
  const ServerJob* writer_job = nullptr;
};

// What one upload works with; everything is owned by the run, which outlives the upload.
struct UploadInput {
  std::string_view client_job_id;
  const FileRow& row;
  const Ticket& ticket;
  const std::filesystem::path& temp_dir;
  const SourceRoot& root;  // the job's chosen folder, held open for the run
  const ServerJob& server_job;
  JobStore& store;
  FileStateWrites& states;  // the file-state writes of the run
  const ImportControl& control;
  UploadGate& gate;
  Clock& clock;
  const ApiClient& api;
  // The uploading thread's own sender (null: the API client's) and memory.
  HttpSession* http;
  UploadScratch& scratch;
  // Where the MD5s of one-chunk objects are made, eight at a time, for all upload threads.
  Md5Batcher& md5s;
  // The ZIP files not read again for an error that is no change, and why (stage_zip_sources).
  const UnreadZips& unread_zips;
};

// Uploads one file; every problem ends in one of the four results. Releases `permit` at the end,
// after telling the gate how the upload ended.
std::pair<std::int64_t, UploadResult> upload_ticket(const UploadInput& in, Limiter::Permit permit);

// Where the bytes of a file are read: the file itself, or the extracted copy of a ZIP member.
std::filesystem::path upload_source_path(const StoredOrigin& origin, const std::filesystem::path& temp_dir);

// One piece of a request body: bytes, or the failure that breaks the body.
struct BodyPiece {
  std::vector<std::uint8_t> bytes;
  std::optional<std::string> error;
};
using PieceChannel = Channel<BodyPiece>;
inline constexpr std::size_t kPieceChannelCapacity = 4;

struct ProducerError {
  bool stopped = false;  // nobody receives the pieces any more
  std::string text;
};

// The producer: reads the file open at `fd` from its start (opened and checked as the scan saw
// it, see SourceRoot), writes the LVE1 object into the channel piece by piece, and returns the
// MD5 of the whole object as 32 lower-case hex digits. A file whose length or SHA-256 differ from
// the scan ends with "changed"; every failure also goes into the channel as an error piece, so
// the body fails. The channel's sending side is closed in every case; `fd` stays open.
std::expected<std::string, ProducerError> encrypt_source_to_channel(
    int fd, std::span<const std::uint8_t> key, std::string_view object_id, std::string_view expected_sha256,
    std::uint64_t expected_size, std::uint64_t chunk_size, PieceChannel& out);

// The wait after attempt `attempt` that the storage answered with trouble: 1 s << min(a-1, 4),
// drawn uniformly from half of that to all of it, in whole milliseconds.
Clock::Duration upload_backoff(std::uint32_t attempt, Clock& clock);

// The etag as compared: empty when missing or holding anything but visible ASCII and tab, with
// double quotes at both ends removed.
std::string clean_etag(std::optional<std::string_view> header);

}  // namespace lv
