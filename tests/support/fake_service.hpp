#pragma once
// A substitute for the Loomvault service, for integration tests, end-to-end tests and
// benchmarks. It listens on 127.0.0.1 only: HTTPS with a certificate from a test authority made
// at start, and plain http as well, both serving the same state.
//
// It speaks the service's API:
//   POST /api/import/jobs                  NDJSON manifest -> {ok:true, jobId, plan, dataKey,
//                                          chunkSize, counts} or a refusal {ok:false, code,...}
//   POST /api/import/jobs/{id}/urls        {} (every file not verified or failed) or
//                                          {"idx":[...]} -> {items:[tickets]}
//   PUT  /storage/put/{ticket}             pre-signed upload address on this service
//   POST /api/import/jobs/{id}/complete    {"done":[{idx,etag}]} -> outcomes, counts, finished
//   POST /api/import/jobs/{id}/retry       failed files back to be sent
//   GET  /api/import/jobs/{id}             status, counts, summary
//   POST /api/desktop/usb/files            selection (+ "after") -> one page of designs
//   GET  /storage/get/{fileId}             the design as an LVE1 object
// and, when a folder is given, static pages below "/" (for the web-app host).
//
// Every request to the API and the storage is recorded (static pages are not); faults can be
// scripted per endpoint and per request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::test {

enum class Endpoint { CreateJob, Tickets, JobStatus, Complete, Retry, UsbFiles, Put, Get, Other };

// "create_job", "tickets", "job_status", "complete", "retry", "usb_files", "put", "get", "other".
std::string_view endpoint_name(Endpoint e);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

struct Fault {
  enum class Kind {
    Status,         // answer `status` with `body` (a JSON error body unless given)
    Reply,          // answer `status` with `body` exactly as given (e.g. a scripted record)
    MalformedJson,  // answer 200 with a body that is not JSON
    Drop,           // close the connection without any answer (curl tries a request once more
                    // on a fresh connection when a reused one closes unanswered: script two)
    Hang,           // answer nothing until release_stalls() or stop(), then close the connection
    Hold,           // the normal answer, only once release_stalls() or stop() has come
    Stall,          // the normal answer, but only its head and first `after_bytes` body bytes,
                    // then nothing until release_stalls() or stop(), then close the connection
    Pause,          // the normal answer, but its body stops after `after_bytes` bytes until
                    // release_stalls() or stop(), then goes on to its end
    Cut,            // the normal answer cut after `after_bytes` body bytes, then close
    WrongEtag,      // PUT: stored as usual, but answered with an etag that is not the MD5
  };
  Kind kind = Kind::Status;
  int status = 500;
  std::string body;
  std::string content_type = "application/json";
  std::size_t after_bytes = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // further headers of Status and Reply

  static Fault with_status(int status, std::string body = {});
  static Fault reply(int status, std::string body, std::string content_type = "application/json");
  static Fault malformed_json();
  static Fault drop();
  static Fault hang();
  static Fault hold();
  static Fault stall(std::size_t after_bytes = 0);
  static Fault pause(std::size_t after_bytes = 0);
  static Fault cut(std::size_t after_bytes = 0);
  static Fault wrong_etag();
};

struct RecordedRequest {
  Endpoint endpoint = Endpoint::Other;
  bool https = true;
  std::string method;
  std::string path;                                          // decoded path, no query
  std::string target;                                        // as sent on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // as received, ordered by name
  std::string body;                                          // kept for every request but PUT (see body_size)
  std::size_t body_size = 0;
  int remote_port = 0;  // the client's port: one per connection

  std::optional<std::string> header(std::string_view name) const;  // first, ASCII case ignored
  std::size_t header_count(std::string_view name) const;
};

struct FakeServiceOptions {
  std::string token = "test-token";        // the bearer token that API calls must carry
  std::uint64_t chunk_size = 1024 * 1024;  // chunk size of every job registered from now on
  std::string plan = "pro";
  std::optional<std::uint64_t> available_bytes;  // jobs needing more are refused
  std::size_t tickets_per_reply = 0;             // 0: every file asked for in one reply
  std::size_t usb_page_size = 100;
  int https_port = 0;  // 0: a free port
  int http_port = 0;
  std::vector<std::string> host_names;  // further names in the server certificate
  std::filesystem::path static_dir;     // when set: served for GET below "/"
  // Where the pre-signed and download addresses point; empty: this service's https address.
  std::string storage_base;
};

struct ServiceFile {
  std::int64_t idx = 0;
  std::string rel_path;
  std::string sha256;
  std::uint64_t size = 0;
  // "pending" (no ticket yet), "ticketed", "stored" (object received, not confirmed),
  // "verified", "failed"
  std::string state;
  std::string aad_object_id;  // of the last ticket
  std::string ticket;         // the token of the last ticket
  std::uint64_t encrypted_size = 0;
  std::string object;      // the last object stored
  std::string etag;        // its MD5, lower-case hex, no quotes
  std::string check;       // of the stored object: "ok", "length", "decrypt", "sha256", "size"
  int puts = 0;            // PUTs received for the file
  bool duplicate = false;  // verified, and its content was already in the library
};

struct ServiceJob {
  std::string job_id;
  std::string client_job_id;
  std::string root_name;
  std::string data_key;  // 32 raw bytes
  std::uint64_t chunk_size = 0;
  std::vector<ServiceFile> files;
  int registrations = 0;
};

struct Design {
  std::string file_id;
  std::string name;
  std::string designer;
  std::string project;
  std::string folder;
  std::string content;                   // the plain file
  std::vector<std::string> collections;  // collection ids that hold it
};

// What the listing says of one design instead of the truth, to stage verification failures.
struct DesignOverride {
  std::optional<std::uint64_t> size;
  std::optional<std::string> sha256;
  std::optional<std::string> aad_object_id;
  std::optional<std::string> get_url;
};

// Shuts down every connection of this process accepted on `local_port` (the peer sees the
// connection closed). Used to stop servers at once instead of after their keep-alive time.
void shutdown_connections(int local_port);

class FakeService {
 public:
  // Starts both servers; throws std::runtime_error when it cannot.
  explicit FakeService(FakeServiceOptions options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Ends stalled answers, stops both servers and waits for them. Called by the destructor.
  void stop();

  std::string https_url() const;  // "https://127.0.0.1:<port>"
  std::string http_url() const;   // "http://127.0.0.1:<port>"
  int https_port() const { return https_port_; }
  int http_port() const { return http_port_; }
  // An https address on a port of this machine that refuses connections.
  std::string refused_url() const;
  // The test authority's certificate (PEM), to trust in clients.
  const std::string& ca_pem() const;

  // Faults. A script is a sequence for the next requests of an endpoint: an empty entry lets
  // that request through. With `target` (PUT: the file index; GET: the file id; job calls: the
  // server job id) the script applies to requests for that target only, and before the
  // endpoint's own script.
  void script(Endpoint endpoint, std::vector<std::optional<Fault>> sequence, std::string target = {});
  void fail_always(Endpoint endpoint, Fault fault);  // every request, after the scripts
  void clear_faults();
  void release_stalls();

  // The request log, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(Endpoint endpoint) const;
  void clear_requests();
  // The connections that carried the recorded requests (by scheme and client port).
  std::size_t connections() const;
  // Waits until at least `count` requests of the endpoint were recorded; false after `timeout`.
  bool wait_for_requests(Endpoint endpoint, std::size_t count, std::chrono::milliseconds timeout) const;

  // Settings that may change while it runs.
  void set_token(std::string token);
  void set_chunk_size(std::uint64_t chunk_size);
  void set_available_bytes(std::optional<std::uint64_t> bytes);
  void set_tickets_per_reply(std::size_t n);
  void set_usb_page_size(std::size_t n);
  // The next completion outcome for one file of a job, instead of the service's own verdict.
  void force_outcome(std::string_view job_id, std::int64_t idx, std::string result,
                     std::optional<std::string> reason = {});
  // Content already in the library: a verified file with this SHA-256 counts as a duplicate.
  void add_library_sha256(std::string sha256_hex);

  // What it holds.
  std::vector<ServiceJob> jobs() const;
  std::optional<ServiceJob> job(std::string_view job_id) const;
  std::optional<ServiceJob> job_for_client(std::string_view client_job_id) const;

  // Designs of the USB listing; each is encrypted at once as an LVE1 object under the listing's
  // data key, with the object id "design-<fileId>".
  void add_design(Design design);
  const std::string& usb_data_key() const;  // 32 raw bytes
  // Replaces the served object of a design (e.g. a corrupted one).
  void set_design_object(std::string_view file_id, std::string object);
  std::string design_object(std::string_view file_id) const;
  // Listed values of one design that differ from its real ones (replaces an earlier override).
  void override_design(std::string_view file_id, DesignOverride override_values);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int https_port_ = 0;
  int http_port_ = 0;
};

}  // namespace lv::test
