#include "import/upload.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "lve1.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"
#include "util/log.hpp"
#include "util/md5_lanes.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"
#include "zip.hpp"

namespace lv {
namespace {

constexpr std::string_view kStopped = "stopped";
constexpr std::string_view kChanged = "changed";
constexpr std::size_t kKeptObjectBytes = std::size_t{1} << 20;

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Reads the next `into.size()` bytes of the file to send; a file that ends before has changed.
std::expected<void, ProducerError> read_chunk(int fd, std::span<std::uint8_t> into) {
  std::size_t have = 0;
  while (have < into.size()) {
    const ssize_t n = ::read(fd, into.data() + have, into.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ProducerError{false, errno_text(errno)});
    }
    if (n == 0) return std::unexpected(ProducerError{false, std::string(kChanged)});
    have += static_cast<std::size_t>(n);
  }
  return {};
}

// The request body: the pieces of the channel, in order.
class ChannelBody {
 public:
  explicit ChannelBody(PieceChannel& ch) : ch_(ch) {}

  std::expected<std::size_t, std::string> operator()(std::span<char> buffer) {
    while (offset_ == piece_.size()) {
      auto next = ch_.receive();
      if (!next) return 0;  // the producer closed the channel: the body is complete
      if (next->error) return std::unexpected(*next->error);
      piece_ = std::move(next->bytes);
      offset_ = 0;
    }
    const std::size_t n = std::min(buffer.size(), piece_.size() - offset_);
    std::memcpy(buffer.data(), piece_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  PieceChannel& ch_;
  std::vector<std::uint8_t> piece_;
  std::size_t offset_ = 0;
};

// The request body of an object made in memory.
class SpanBody {
 public:
  explicit SpanBody(std::span<const std::uint8_t> bytes) : left_(bytes) {}

  std::expected<std::size_t, std::string> operator()(std::span<char> buffer) {
    const std::size_t n = std::min(buffer.size(), left_.size());
    std::memcpy(buffer.data(), left_.data(), n);
    left_ = left_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> left_;
};

// A failed write is logged and otherwise ignored: the upload goes on, and the next run repairs
// what the write left (an uploading file goes back to pending; the end step never turns a file
// the run gave up on into a verified one).
void set_state(FileStateWrites& states, std::string_view job, std::int64_t idx, FileState s) {
  if (auto r = states.write(job, idx, s); !r) log_file_state_not_saved(job, idx, s, r.error());
}

}  // namespace

void UploadGate::record(bool uploaded) {
  std::lock_guard lock(mutex_);
  if (uploaded) {
    if (++streak_ >= kWidenAfterSuccesses && !widened_) {
      widened_ = true;
      limiter.set_limit(kWidenedUploads);
    }
  } else {
    streak_ = 0;
    if (widened_) {
      widened_ = false;
      limiter.set_limit(kNormalUploads);
    }
  }
}

std::uint64_t UploadGate::streak() const {
  std::lock_guard lock(mutex_);
  return streak_;
}

std::filesystem::path upload_source_path(const StoredOrigin& origin, const std::filesystem::path& temp_dir) {
  if (origin.kind == StoredOrigin::Kind::Zip) return zip_extract_dir(temp_dir, origin.path) / origin.inner;
  return origin.path;
}

std::string clean_etag(std::optional<std::string_view> header) {
  if (!header) return {};
  for (char c : *header) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x21 && u <= 0x7E))) return {};
  }
  std::string_view v = *header;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

Clock::Duration upload_backoff(std::uint32_t attempt, Clock& clock) {
  const std::uint32_t shift = attempt == 0 ? 0 : std::min<std::uint32_t>(attempt - 1, 4);
  const std::uint64_t base = 1000ull << shift;
  return Clock::Duration(clock.uniform(base / 2, base));
}

namespace {

// Opens the file to send as the scan saw it: a file below the chosen folder, or the extracted
// copy of a ZIP member (`member`). Anything else standing there fails the file as changed; an error
// that is no change (no descriptor left, say) fails it with its cause. A member of a ZIP that could
// not be read again fails as its ZIP did.
std::expected<UniqueFd, ProducerError> open_source(const UploadInput& in,
                                                   const std::filesystem::path& member) {
  auto fd = member.empty() ? in.root.open(in.row.origin.path, in.row.size, in.scratch.folders)
                           : open_extracted_member(member, in.row.size);
  if (!fd) {
    const auto unread = member.empty() ? in.unread_zips.end() : in.unread_zips.find(in.row.origin.path);
    const SourceError& error = unread != in.unread_zips.end() ? unread->second : fd.error();
    return std::unexpected(ProducerError{false, error.text()});
  }
  return std::move(*fd);
}

// The writer of the next object: the scratch's own, set up again only for another job's key.
std::expected<Lve1Writer*, Lve1Error> writer_for(UploadScratch& scratch, const ServerJob& job,
                                                 std::string_view object_id, std::uint64_t plain_len) {
  if (scratch.writer && scratch.writer_job == &job) {
    if (auto r = scratch.writer->restart(object_id, plain_len); !r) return std::unexpected(r.error());
    return &*scratch.writer;
  }
  auto created = Lve1Writer::create(job.data_key, job.chunk_size, object_id, plain_len);
  if (!created) return std::unexpected(created.error());
  scratch.writer = std::move(*created);
  scratch.writer_job = &job;
  return &*scratch.writer;
}

// A one-chunk object made whole in `scratch.object`: the header, then the file open at `fd` read
// straight after it and sealed in place. A file whose bytes differ from the scan fails before
// anything is sent. The MD5 is left to the caller.
std::expected<void, ProducerError> make_one_chunk_object(int fd, const ServerJob& job,
                                                         std::string_view object_id,
                                                         std::string_view expected_sha256, std::uint64_t size,
                                                         UploadScratch& scratch) {
  const auto failed = [](std::string text) { return std::unexpected(ProducerError{false, std::move(text)}); };
  auto writer = writer_for(scratch, job, object_id, size);
  if (!writer) return failed(std::string(lve1_error_text(writer.error())));
  Lve1Writer& w = **writer;
  const auto& header = w.header();
  const std::size_t plain = w.next_plain_len();
  auto& object = scratch.object;
  object.resize(header.size() + plain + kLve1TagLen);
  std::memcpy(object.data(), header.data(), header.size());
  const std::span<std::uint8_t> piece = std::span(object).subspan(header.size());
  if (auto read = read_chunk(fd, piece.first(plain)); !read) return std::unexpected(read.error());
  scratch.sha.update(piece.data(), plain);
  if (scratch.sha.hex_digest() != expected_sha256) return failed(std::string(kChanged));
  if (auto sealed = w.seal(piece); !sealed) return failed(std::string(lve1_error_text(sealed.error())));
  return {};
}

// Reads the file and sends the LVE1 object into the channel piece by piece (header, then each
// sealed chunk); returns the MD5 of the whole object.
std::expected<std::string, ProducerError> encrypt_source(int fd, std::span<const std::uint8_t> key,
                                                         std::string_view object_id,
                                                         std::string_view expected_sha256,
                                                         std::uint64_t expected_size,
                                                         std::uint64_t chunk_size, PieceChannel& out) {
  Md5 md5;
  auto writer = Lve1Writer::create(key, chunk_size, object_id, expected_size);
  if (!writer) return std::unexpected(ProducerError{false, std::string(lve1_error_text(writer.error()))});

  const auto send = [&](std::vector<std::uint8_t> bytes) -> bool {
    md5.update(bytes.data(), bytes.size());
    return out.send(BodyPiece{std::move(bytes), std::nullopt});
  };
  const auto& header = writer->header();
  if (!send(std::vector<std::uint8_t>(header.begin(), header.end())))
    return std::unexpected(ProducerError{true, std::string(kStopped)});

  Sha256 sha;
  while (!writer->finished()) {
    // Room for the tag from the start: sealing then never moves the chunk.
    std::vector<std::uint8_t> chunk;
    chunk.reserve(writer->next_plain_len() + kLve1TagLen);
    chunk.resize(writer->next_plain_len());
    if (auto read = read_chunk(fd, chunk); !read) return std::unexpected(read.error());
    sha.update(chunk.data(), chunk.size());
    if (auto sealed = writer->seal(chunk); !sealed)
      return std::unexpected(ProducerError{false, std::string(lve1_error_text(sealed.error()))});
    if (!send(std::move(chunk))) return std::unexpected(ProducerError{true, std::string(kStopped)});
  }
  if (sha.hex_digest() != expected_sha256)
    return std::unexpected(ProducerError{false, std::string(kChanged)});
  return md5.hex_digest();
}

}  // namespace

std::expected<std::string, ProducerError> encrypt_source_to_channel(
    int fd, std::span<const std::uint8_t> key, std::string_view object_id, std::string_view expected_sha256,
    std::uint64_t expected_size, std::uint64_t chunk_size, PieceChannel& out) {
  // The request reading the channel ends however the producer does, also by a failed check.
  struct Closing {
    PieceChannel& out;
    std::string error = "the object was not made";
    ~Closing() {
      if (!error.empty()) (void)out.send(BodyPiece{{}, error});
      out.close_sender();
    }
  } closing{out};
  auto result = encrypt_source(fd, key, object_id, expected_sha256, expected_size, chunk_size, out);
  closing.error = result ? std::string() : result.error().text;
  return result;
}

std::pair<std::int64_t, UploadResult> upload_ticket(const UploadInput& in, Limiter::Permit permit) {
  const auto idx = in.ticket.idx;
  const auto finish = [&](UploadResult r) {
    in.gate.record(r.kind == UploadResult::Kind::Uploaded);
    { Limiter::Permit release = std::move(permit); }
    return std::pair{idx, std::move(r)};
  };
  const auto give_up = [&] {
    {
      auto hold = in.store.lock();
      if (auto r = bump_file_tries(hold.db(), in.client_job_id, in.row.idx); !r)
        log::warn("try count not saved", {log::field("job", in.client_job_id), log::field("idx", in.row.idx),
                                          log::field("cause", r.error().text())});
    }
    set_state(in.states, in.client_job_id, in.row.idx, FileState::Failed);
    return finish({UploadResult::Kind::Failed, {}});
  };

  // A file is read where it lies; only a ZIP member's path is made.
  std::filesystem::path member;
  if (in.row.origin.kind == StoredOrigin::Kind::Zip) member = upload_source_path(in.row.origin, in.temp_dir);
  const ServerJob& job = in.server_job;
  auto plan = chunk_plan(job.chunk_size, in.row.size);
  if (!plan || plan->object_size() != in.ticket.encrypted_size) {
    log::warn("upload refused: the ticket's size does not match the file",
              {log::field("job", in.client_job_id), log::field("idx", idx)});
    set_state(in.states, in.client_job_id, in.row.idx, FileState::Failed);
    return finish({UploadResult::Kind::Failed, {}});
  }
  const std::uint64_t object_size = plan->object_size();
  const bool single_chunk = in.row.size <= job.chunk_size;

  const auto send = [&](const HttpRequest& request, const HttpSink& sink) {
    return in.http != nullptr ? in.http->send(request, sink) : in.api.http().send(request, sink);
  };

  // Not waited for: the write lands before any later state of the file. Cut off before it lands,
  // the file stays pending, as it would go back to pending from uploading.
  in.states.post(in.client_job_id, in.row.idx, FileState::Uploading);
  std::uint32_t attempt = 0;
  for (;;) {
    if (in.control.stopped.load()) {
      set_state(in.states, in.client_job_id, in.row.idx, FileState::Pending);
      return finish({UploadResult::Kind::Stopped, {}});
    }
    ++attempt;

    HttpRequest request;
    request.method = "PUT";
    request.url = in.ticket.put_url;
    request.header("Content-Type", "application/octet-stream");
    request.stop = &in.control.stopped;
    // The answer's body is not used; it is read to its end all the same, which keeps the
    // connection open for the next upload.
    const HttpSink drain{{}, [](std::string_view) { return true; }};

    std::expected<std::string, ProducerError> produced = std::unexpected(ProducerError{false, "not started"});
    std::expected<HttpHead, HttpError> head = std::unexpected(HttpError(HttpFailure::NotSent));
    // Opened again for each attempt, below the chosen folder as the scan found it.
    auto source = open_source(in, member);
    if (!source) {
      produced = std::unexpected(std::move(source.error()));
    } else if (single_chunk) {
      // An object of one chunk is made whole in the thread's memory and sent from there, once its
      // bytes are found to be the scan's: a file that differs sends nothing.
      auto made = make_one_chunk_object(source->get(), job, in.ticket.aad_object_id, in.row.sha256,
                                        in.row.size, in.scratch);
      if (made) {
        // The object's MD5 is needed once the answer is in; meanwhile it may be made together
        // with those of other threads' objects, which costs about what one costs alone.
        Md5Batcher::Request md5(in.md5s, in.scratch.object);
        request.body_source = SpanBody(in.scratch.object);
        request.body_length = object_size;
        head = send(request, drain);
        produced = hex_lower(md5.digest());
      } else {
        produced = std::unexpected(std::move(made.error()));
      }
      // The memory of a small object is kept for the next; that of a large one goes back.
      if (in.scratch.object.capacity() > kKeptObjectBytes)
        std::vector<std::uint8_t>().swap(in.scratch.object);
    } else {
      PieceChannel channel(kPieceChannelCapacity);
      FatalRelay relay;  // a failed check while the object is made fails this thread's upload
      std::jthread producer([&] {
        relay.run([&] {
          produced = encrypt_source_to_channel(source->get(), job.data_key, in.ticket.aad_object_id,
                                               in.row.sha256, in.row.size, job.chunk_size, channel);
        });
      });
      request.body_source = ChannelBody(channel);
      request.body_length = object_size;
      head = send(request, drain);
      channel.close_receiver();  // the request is over: a producer still sending ends "stopped"
      producer.join();
      relay.raise();
    }

    // A producer that failed on its own (the file is gone or changed, a bad key) decides;
    // one that only found the request gone leaves the verdict to the answer.
    if (!produced && !produced.error().stopped) {
      log::warn("upload failed: the file cannot be sent",
                {log::field("job", in.client_job_id), log::field("idx", idx),
                 log::field("cause", produced.error().text)});
      set_state(in.states, in.client_job_id, in.row.idx, FileState::Failed);
      return finish({UploadResult::Kind::Failed, {}});
    }
    if (!head && in.control.stopped.load()) continue;  // stopped: the loop's start ends it

    if (!head) {
      log::warn("upload got no answer", {log::field("job", in.client_job_id), log::field("idx", idx),
                                         log::field("cause", head.error().cause())});
      if (head.error() == HttpFailure::NotSent) return give_up();  // an address the client refuses
      --attempt;                                                   // no answer: not counted
      (void)in.clock.sleep_unless(std::chrono::seconds(5), in.control.stopped);
      continue;
    }
    const std::uint16_t status = head->status;
    if (status >= 200 && status <= 299) {
      std::string etag = clean_etag(head->header("etag"));
      if (produced && !etag.empty() && ascii::iequals(etag, *produced)) {
        // Not waited for either: the run commits it before the file's confirmation. Lost to a
        // crash, the file is sent again by the next run.
        in.states.post(in.client_job_id, in.row.idx, FileState::Uploaded);
        return finish({UploadResult::Kind::Uploaded, std::move(etag)});
      }
      log::warn(
          "upload answered with another etag",
          {log::field("job", in.client_job_id), log::field("idx", idx), log::field("attempt", attempt)});
      if (attempt >= kMaxUploadAttempts) return give_up();
      (void)in.clock.sleep_unless(upload_backoff(attempt, in.clock), in.control.stopped);
      continue;
    }
    if (status == 403) {
      set_state(in.states, in.client_job_id, in.row.idx, FileState::Pending);
      return finish({UploadResult::Kind::NewTicket, {}});
    }
    log::warn("upload refused by the storage",
              {log::field("job", in.client_job_id), log::field("idx", idx), log::field("status", status),
               log::field("attempt", attempt)});
    if (status == 429 || status >= 500) {
      if (attempt >= kMaxUploadAttempts) return give_up();
      (void)in.clock.sleep_unless(upload_backoff(attempt, in.clock), in.control.stopped);
      continue;
    }
    return give_up();
  }
}

}  // namespace lv
