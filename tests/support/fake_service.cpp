/*
 * Runs an import and USB download service on two loopback servers, one with TLS and one without,
 * that share the same routes and state. Each routed request goes through one handler that logs it,
 * takes a scripted fault, checks the token on API calls and then calls the endpoint's own method.
 * An import moves from job registration to tickets, uploads, and confirmation, with every file
 * carrying its state along. One mutex guards the shared state, and a condition variable wakes
 * tests that wait for requests and requests that wait for a release. Tests steer it through the
 * public methods at the end.
 */
#include "fake_service.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <variant>

#include "lve1_objects.hpp"
#include "test_authority.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"
#include "util/json_strict.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace lv::test {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Indexed by the numeric value of Endpoint, so the names must stand in the order of the
// enumerators; endpoint_from_name turns a position back into an enumerator in the same way.
constexpr const char* kNames[] = {"create_job", "tickets", "job_status", "complete", "retry",
                                  "usb_files",  "put",     "get",        "other"};

template <class N>
void append_number(std::string& out, N n) {
  // The longest 64-bit number takes 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no look.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// `set_content` without the copy: a large answer is moved in.
void set_body(httplib::Response& res, std::string body, const std::string& content_type) {
  res.body = std::move(body);
  // set_header adds to the headers and does not replace, so an earlier Content-Type would
  // otherwise be sent as well.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", content_type);
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("random");
  return out;
}

std::string base64(std::string_view data) { return lv::base64::encode(data); }

// A view without a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The size an uploaded object must have: the content, 21 bytes, and 16 more per chunk, with the
// chunk count rounded up. An empty file still counts as one chunk, giving 37; 2,500,000 bytes in
// chunks of 1,000,000 make three chunks and 2,500,069 bytes. A chunk size of zero is taken as a
// single chunk, which avoids the division.
std::uint64_t object_size(std::uint64_t size, std::uint64_t chunk) {
  const std::uint64_t n = chunk == 0 ? 1 : std::max<std::uint64_t>(1, (size + chunk - 1) / chunk);
  return 21 + size + 16 * n;
}

std::string error_body(std::string_view code, std::string_view message) {
  ordered j;
  j["error"] = code;
  j["message"] = message;
  return j.dump();
}

// These are the endpoints that need the bearer token. Uploads are admitted by the ticket in their
// address, and object downloads need only the file id.
bool is_api(Endpoint e) { return e != Endpoint::Put && e != Endpoint::Get && e != Endpoint::Other; }

// Shuts down the accepted connections of this process whose local port is `local_port` and, when
// given, whose peer port is `peer_port`.
void shutdown_matching(int local_port, int peer_port) {
  // The library does not hand out its sockets, so they are found by going through the process's
  // open descriptors. They are shut down but not closed: the thread serving the connection still
  // owns the descriptor, and closing it here could free its number for something else.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{}) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for descriptors that are not sockets. The client's end of a connection may live in
    // this process too, but its local port is another one, so it is passed over.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET)
      continue;
    len = sizeof peer;
    // A listening socket has no peer and fails here, so the server goes on accepting connections.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (ntohs(local.sin_port) == local_port && (peer_port < 0 || ntohs(peer.sin_port) == peer_port))
      ::shutdown(fd, SHUT_RDWR);
  }
}

// Closes the connection that carries `req` without an answer.
void drop_connection(const httplib::Request& req, int server_port) {
  // The client's port singles out this one connection among those open to the same server.
  shutdown_matching(server_port, req.remote_port);
}

}  // namespace

// The -1 stands for any peer, so every accepted connection on the port is shut down.
void shutdown_connections(int local_port) { shutdown_matching(local_port, -1); }

namespace {

// Takes off every quote at both ends, so "\"ab\"" gives ab and a text of quotes alone gives an
// empty one.
std::string strip_quotes(std::string_view s) {
  while (s.starts_with('"')) s.remove_prefix(1);
  while (s.ends_with('"')) s.remove_suffix(1);
  return std::string(s);
}

// Works byte by byte and escapes everything but letters, digits, '-' and '_': "a/b.pes" becomes
// "a%2Fb%2Epes". The loop variable is unsigned because isalnum must not get a negative value and
// the shifts index the hex table.
std::string encode_segment(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string_view endpoint_name(Endpoint e) { return kNames[static_cast<int>(e)]; }

std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kNames)); ++i)
    if (name == kNames[i]) return static_cast<Endpoint>(i);
  return std::nullopt;
}

// An empty body is replaced by a JSON error with the code "scripted", so the client gets an answer
// of the service's usual error form. Use reply() when an empty body is what the test wants.
Fault Fault::with_status(int status, std::string body) {
  Fault f;
  f.kind = Kind::Status;
  f.status = status;
  f.body =
      body.empty() ? error_body("scripted", "Scripted failure " + std::to_string(status)) : std::move(body);
  return f;
}
Fault Fault::reply(int status, std::string body, std::string content_type) {
  Fault f;
  f.kind = Kind::Reply;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}
// A success status with JSON that breaks off inside its first item: the client gets past the
// status check and fails in the parser.
Fault Fault::malformed_json() {
  Fault f;
  f.kind = Kind::MalformedJson;
  f.status = 200;
  f.body = R"({"items":[{"idx":0,)";
  return f;
}
namespace {
// For the faults that act on the connection or on the normal answer. Their status stays 0, as
// handle() reads it only for Status, Reply and MalformedJson.
Fault of_kind(Fault::Kind kind, std::size_t after_bytes = 0) {
  Fault f;
  f.kind = kind;
  f.status = 0;
  f.after_bytes = after_bytes;
  return f;
}
}  // namespace

Fault Fault::drop() { return of_kind(Kind::Drop); }
Fault Fault::hang() { return of_kind(Kind::Hang); }
Fault Fault::hold() { return of_kind(Kind::Hold); }
Fault Fault::stall(std::size_t after_bytes) { return of_kind(Kind::Stall, after_bytes); }
Fault Fault::pause(std::size_t after_bytes) { return of_kind(Kind::Pause, after_bytes); }
Fault Fault::cut(std::size_t after_bytes) { return of_kind(Kind::Cut, after_bytes); }
Fault Fault::wrong_etag() { return of_kind(Kind::WrongEtag); }

// Names are compared without regard to case, and the first match wins; header_count tells whether
// there were more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(), [&](const auto& h) { return ascii::iequals(h.first, name); }));
}

// A design as added, with the digest of its plain content and its encrypted object. `listed`
// changes only what the USB listing says about it, so a test can make the listing disagree with
// the object that is served.
struct StoredDesign {
  Design design;
  std::string sha256;
  std::string object;
  DesignOverride listed;
};

// All state behind the public class. `m` guards what requests and tests both touch: log, faults,
// jobs, tickets, library, designs and the changeable options. Ports, storage base and the USB key
// are settled before the servers run and are read without it. The mutex is not recursive, so a
// method that locks it must not be called by one that holds it.
struct FakeService::Impl {
  FakeServiceOptions opt;
  TestAuthority authority;
  std::unique_ptr<httplib::SSLServer> https;
  std::unique_ptr<httplib::Server> http;
  std::thread https_thread;
  std::thread http_thread;
  int https_port = 0;
  int http_port = 0;
  int refused_fd = -1;
  int refused_port = 0;
  std::string storage_base;
  // Makes stop() run once. `stopping`, in contrast, is read by blocked requests under the lock and
  // tells them to give up.
  bool stopped = false;

  mutable std::mutex m;
  mutable std::condition_variable cv;
  bool stopping = false;
  // Counts releases. Each request notes the value at its arrival and waits for it to change, so
  // one release frees those already there and later ones wait for the next.
  std::uint64_t release_gen = 0;

  std::vector<RecordedRequest> log;
  // Keyed by endpoint and target, where an empty target serves the endpoint as a whole. An entry
  // without a fault stands for one request answered normally.
  std::map<std::pair<Endpoint, std::string>, std::deque<std::optional<Fault>>> scripts;
  std::map<Endpoint, Fault> always;

  // Jobs are not erased, and a std::map keeps its values in place when others are inserted.
  // Uploads rely on this, as they keep a pointer to their file while the lock is free.
  std::map<std::string, ServiceJob> jobs;        // by server job id
  std::map<std::string, std::string> by_client;  // client job id -> server job id
  std::unordered_map<std::string, std::pair<std::string, std::int64_t>> tickets;  // ticket -> job, idx
  std::map<std::pair<std::string, std::int64_t>,
           std::deque<std::pair<std::string, std::optional<std::string>>>>
      forced;
  std::set<std::string> library;
  std::vector<StoredDesign> designs;
  std::string usb_key = random_bytes(32);
  int next_job = 1;
  int next_object = 1;

  // --- faults ------------------------------------------------------------------------------

  // The target's script first, then the endpoint's, then the fault for every request. Called
  // with `m` held.
  std::optional<Fault> take_fault(Endpoint e, const std::string& target) {
    // The outer optional says whether the script had an entry, the inner one whether that entry is
    // a fault. An exhausted script thus falls through to the next source, while an entry that says
    // "no fault" ends the search.
    auto take = [&](const std::string& key) -> std::optional<std::optional<Fault>> {
      auto it = scripts.find({e, key});
      if (it == scripts.end() || it->second.empty()) return std::nullopt;
      std::optional<Fault> f = std::move(it->second.front());
      it->second.pop_front();
      return f;
    };
    if (!target.empty())
      if (auto f = take(target)) return *f;
    // With a script of {nothing, drop} and a standing fault, the first request is answered
    // normally, the second is dropped, and from the third on the standing fault applies.
    if (auto f = take({})) return *f;
    if (auto it = always.find(e); it != always.end()) return it->second;
    return std::nullopt;
  }

  // Blocks until stop() or a release_stalls() after the release `gen` (the one in force when the
  // request arrived, so that a release between the arrival and this wait is not missed).
  void wait_released(std::uint64_t gen) {
    std::unique_lock lock(m);
    // There is no time-out: a test that lets a request wait must release it or stop the service.
    cv.wait(lock, [&] { return stopping || release_gen != gen; });
  }

  // --- request handling --------------------------------------------------------------------

  using Body = std::function<void(const httplib::Request&, httplib::Response&)>;
  // What fault scripts know the request by; worked out with `m` held.
  using Target = std::function<std::string()>;

  // The request is recorded and its fault taken under one hold of the lock: every upload passes
  // here, and each hold more is one more chance to wait for another thread.
  void handle(Endpoint e, bool secure, const httplib::Request& req, httplib::Response& res,
              const Target& target, const Body& body) {
    RecordedRequest r;
    r.endpoint = e;
    r.https = secure;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) {
      // The library adds the connection's addresses as headers of its own.
      if (k == "LOCAL_ADDR" || k == "LOCAL_PORT" || k == "REMOTE_ADDR" || k == "REMOTE_PORT") continue;
      r.headers.emplace_back(k, v);
    }
    r.body_size = req.body.size();
    r.remote_port = req.remote_port;
    // An upload's log entry holds only its size; store_object keeps the bytes.
    if (e != Endpoint::Put) r.body = req.body;
    std::uint64_t arrived_gen = 0;
    std::optional<Fault> fault;
    {
      std::lock_guard lock(m);
      arrived_gen = release_gen;
      log.push_back(std::move(r));
      // target() runs with the lock held, so it must not lock by itself. For an upload it also
      // looks up the ticket.
      fault = take_fault(e, target());
    }
    // Wakes wait_for_requests. The request counts as arrived from here on, before it is answered
    // and even when a fault keeps it waiting.
    cv.notify_all();

    const int port = secure ? https_port : http_port;
    if (fault) {
      switch (fault->kind) {
        case Fault::Kind::Status:
        case Fault::Kind::Reply:
        case Fault::Kind::MalformedJson:
          res.status = fault->status;
          for (const auto& [k, v] : fault->headers) res.set_header(k, v);
          res.set_content(fault->body, fault->content_type);
          return;
        case Fault::Kind::Drop:
          // The response is left unfilled: the socket is already shut down, so whatever the
          // library still writes does not reach the client.
          drop_connection(req, port);
          return;
        case Fault::Kind::Hang:
          wait_released(arrived_gen);
          drop_connection(req, port);
          return;
        case Fault::Kind::Hold:
          wait_released(arrived_gen);
          fault.reset();  // then answered as usual
          break;
        // The remaining kinds need a real answer first; it is made below and then altered.
        default:
          break;
      }
    }
    // Checked after the fault is taken, so a scripted answer reaches a request with a wrong token
    // too, and such a request uses up a script entry.
    if (is_api(e) && req.get_header_value("Authorization") != "Bearer " + current_token()) {
      res.status = 401;
      res.set_content(error_body("unauthorized", "Please sign in again."), "application/json");
    } else {
      body(req, res);
    }
    if (!fault) return;
    // The object has been stored under its true ETag by now; only the header sent back differs. A
    // client that confirms with the value it received gets "retry" with the reason "etag mismatch"
    // from judge().
    if (fault->kind == Fault::Kind::WrongEtag) {
      if (res.has_header("ETag")) res.headers.erase("ETag");
      res.set_header("ETag", "\"00000000000000000000000000000000\"");
      return;
    }
    // Stall, Pause or Cut: the answer's body goes out in part, then (Pause) the rest once released.
    auto full = std::make_shared<std::string>(std::move(res.body));
    // The text was moved into shared memory because the library asks for the body after this
    // function has returned. The provider below captures by value for the same reason.
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider adds a Content-Type of its own, so the first one is taken out.
    res.headers.erase("Content-Type");
    // With a body of 100 bytes and after_bytes 30, 30 bytes go out of 100 declared. With
    // after_bytes 500, all 100 go out but 101 are declared, so a stalled or cut answer still ends
    // short.
    const std::size_t keep = std::min(fault->after_bytes, full->size());
    const bool stall = fault->kind == Fault::Kind::Stall;
    const bool pause = fault->kind == Fault::Kind::Pause;
    // Declare one byte more than there is when the whole body would fit, so the answer is
    // never complete (but for a pause).
    const std::size_t declared = pause ? full->size() : std::max(full->size(), keep + 1);
    res.set_content_provider(declared, type.empty() ? "application/octet-stream" : type,
                             [this, full, keep, stall, pause, arrived_gen](std::size_t offset, std::size_t,
                                                                           httplib::DataSink& sink) {
                               // The library calls again with a growing offset until the declared
                               // length is out. The first call sends the part to keep, the next
                               // one reaches the wait. When nothing is to be kept, the first call
                               // goes straight there. A pause at or past the end of the body has
                               // no second call, and so does not wait.
                               if (offset < keep) return sink.write(full->data() + offset, keep - offset);
                               if (pause) {
                                 wait_released(arrived_gen);
                                 return sink.write(full->data() + offset, full->size() - offset);
                               }
                               if (stall) wait_released(arrived_gen);
                               // Returning false makes the library give up the answer: at once for
                               // a cut, after the release for a stall.
                               return false;
                             });
  }

  // Takes the lock itself, so it must be called without it. The copy keeps the comparison apart
  // from a set_token at the same moment.
  std::string current_token() {
    std::lock_guard lock(m);
    return opt.token;
  }

  struct Counts {
    std::uint64_t total = 0, to_send = 0, to_link = 0, verified = 0, failed = 0;
  };

  // Sorts the files by state: "pending" and "ticketed" still have to be sent, "stored" waits for
  // confirmation, "verified" and "failed" are settled. The caller must hold `m` when the job is
  // one of the registered ones.
  static Counts count_files(const ServiceJob& job) {
    Counts c;
    c.total = job.files.size();
    for (const ServiceFile& f : job.files) {
      if (f.state == "pending" || f.state == "ticketed") ++c.to_send;
      if (f.state == "stored") ++c.to_link;
      if (f.state == "verified") ++c.verified;
      if (f.state == "failed") ++c.failed;
    }
    return c;
  }

  static ordered counts_json(const Counts& counts) {
    ordered c;
    c["total"] = counts.total;
    c["toSend"] = counts.to_send;
    c["toLink"] = counts.to_link;
    c["verified"] = counts.verified;
    c["failed"] = counts.failed;
    return c;
  }

  static void bad_request(httplib::Response& res, std::string_view code, std::string_view message) {
    res.status = 400;
    res.set_content(error_body(code, message), "application/json");
  }

  static void not_found(httplib::Response& res) {
    res.status = 404;
    res.set_content(error_body("not_found", "Not found."), "application/json");
  }

  struct ManifestFile {
    std::string rel_path, sha256;
    std::uint64_t size = 0;
  };

  // A file line of the usual form, {"relPath":"..","sha256":"..","size":N} with texts that need
  // no escape, read without the JSON parser: a manifest of thousands of lines is read while the
  // import waits for its answer. Such a line is exactly what the parser would accept and write
  // back unchanged; every other line goes through the parser.
  static std::optional<ManifestFile> plain_manifest_line(std::string_view line) {
    // Moves past the literal only when it matches. `line` is this function's own view, so a line
    // given up halfway reaches the parser whole.
    const auto take = [&](std::string_view literal) {
      if (!line.starts_with(literal)) return false;
      line.remove_prefix(literal.size());
      return true;
    };
    const auto text = [&](std::string& out) {
      const std::size_t end = line.find('"');
      if (end == std::string_view::npos) return false;
      const std::string_view v = line.substr(0, end);
      if (!lv::json::is_plain_text(v)) return false;
      out.assign(v);
      line.remove_prefix(end + 1);
      return true;
    };
    ManifestFile f;
    if (!take(R"({"relPath":")") || !text(f.rel_path) || !take(R"(,"sha256":")") || !text(f.sha256) ||
        !take(R"(,"size":)"))
      return std::nullopt;
    // What is left should be the number and the closing brace, such as "12}". "0}" passes, but
    // "012}" does not, as JSON allows no leading zeros.
    if (line.size() < 2 || line.back() != '}' || (line.front() == '0' && line.size() > 2))
      return std::nullopt;
    const std::string_view digits = line.substr(0, line.size() - 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    // A number too large for 64 bits ends here and leaves the decision to the parser path.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), f.size);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return f;
  }

  // POST /api/import/jobs
  void create_job(const httplib::Request& req, httplib::Response& res) {
    // An exact comparison: the type with a charset parameter added is refused.
    if (req.get_header_value("Content-Type") != "application/x-ndjson")
      return bad_request(res, "bad_manifest", "The manifest must be application/x-ndjson.");
    const std::string& body = req.body;
    // The final line feed also guarantees that the search in the loop below finds an end for every
    // line.
    if (body.empty() || body.back() != '\n')
      return bad_request(res, "bad_manifest", "Every line must end with a line feed.");
    std::vector<std::variant<ManifestFile, json>> lines;
    lines.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')));
    std::size_t start = 0;
    while (start < body.size()) {
      const std::size_t end = body.find('\n', start);
      const std::string_view line(body.data() + start, end - start);
      start = end + 1;
      // The first line goes through the parser in any case, which is what lets the header be read
      // as JSON further down.
      if (!lines.empty()) {
        if (auto plain = plain_manifest_line(line)) {
          lines.emplace_back(std::move(*plain));
          continue;
        }
      }
      // Parsed without exceptions: a bad or empty line comes back as a discarded value. Comparing
      // the dump with the line then refuses extra spaces and keys out of order.
      json j = json::parse(line, nullptr, false);
      // Each line is one compact object with its keys in byte order.
      if (j.is_discarded() || !j.is_object() || j.dump() != line)
        return bad_request(res, "bad_manifest",
                           "Line " + std::to_string(lines.size() + 1) + " is not a compact JSON object.");
      lines.push_back(std::move(j));
    }
    const json& head = std::get<json>(lines.front());
    if (head.size() != 2 || !head.contains("clientJobId") || !head["clientJobId"].is_string() ||
        !head.contains("rootName") || !head["rootName"].is_string())
      return bad_request(res, "bad_manifest", "The first line must hold clientJobId and rootName.");
    ServiceJob job;
    job.client_job_id = head["clientJobId"];
    job.root_name = head["rootName"];
    std::uint64_t bytes = 0;
    job.files.reserve(lines.size() - 1);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      ServiceFile f;
      if (auto* plain = std::get_if<ManifestFile>(&lines[i])) {
        f.rel_path = std::move(plain->rel_path);
        f.sha256 = std::move(plain->sha256);
        f.size = plain->size;
      } else {
        const json& l = std::get<json>(lines[i]);
        // Exactly three keys, and an unsigned size: negative and fractional numbers are refused.
        if (l.size() != 3 || !l.contains("relPath") || !l["relPath"].is_string() || !l.contains("sha256") ||
            !l["sha256"].is_string() || !l.contains("size") || !l["size"].is_number_unsigned())
          return bad_request(res, "bad_manifest",
                             "Line " + std::to_string(i + 1) + " must hold relPath, sha256 and size.");
        f.rel_path = l["relPath"];
        f.sha256 = l["sha256"];
        f.size = l["size"];
      }
      f.idx = static_cast<std::int64_t>(i - 1);
      f.state = "pending";
      bytes += f.size;
      job.files.push_back(std::move(f));
    }

    std::lock_guard lock(m);
    // A manifest that just fits is accepted. The refusal carries no error status: the client has
    // to read "ok" and "code". As it comes before the lookup of known jobs, repeating a registered
    // manifest can be refused as well once the limit has been lowered.
    if (opt.available_bytes && bytes > *opt.available_bytes) {
      ordered r;
      r["ok"] = false;
      r["code"] = "plan_limit";
      r["needed"] = bytes;
      r["available"] = *opt.available_bytes;
      r["plan"] = opt.plan;
      r["message"] = "This import needs more space than your plan has left.";
      res.set_content(r.dump(), "application/json");
      return;
    }
    ServiceJob* stored = nullptr;
    // Registering the same client id again with the same root and the same files in the same order
    // returns the existing job with its key and progress, so an interrupted import can go on. Any
    // difference makes a new job, and the client id points to that one from then on; the old job
    // stays reachable by its own id.
    if (auto it = by_client.find(job.client_job_id); it != by_client.end()) {
      ServiceJob& old = jobs.at(it->second);
      const bool same =
          old.root_name == job.root_name && old.files.size() == job.files.size() &&
          std::equal(old.files.begin(), old.files.end(), job.files.begin(), [](const auto& a, const auto& b) {
            return a.rel_path == b.rel_path && a.sha256 == b.sha256 && a.size == b.size;
          });
      if (same) stored = &old;
    }
    if (stored == nullptr) {
      char id[32];
      // Numbers are padded to four digits: job-0001, then job-0002.
      std::snprintf(id, sizeof id, "job-%04d", next_job++);
      job.job_id = id;
      job.data_key = random_bytes(32);
      // Fixed at registration, so a later set_chunk_size leaves this job's object sizes alone.
      job.chunk_size = opt.chunk_size;
      by_client[job.client_job_id] = job.job_id;
      // The move is only carried out by the assignment, after the id has served as the key, so
      // reading job.job_id here is sound.
      stored = &(jobs[job.job_id] = std::move(job));
    }
    // Counts repeats too, which lets a test see that a client registered again.
    ++stored->registrations;
    ordered r;
    r["ok"] = true;
    r["jobId"] = stored->job_id;
    r["plan"] = opt.plan;
    r["dataKey"] = base64(stored->data_key);
    r["chunkSize"] = stored->chunk_size;
    r["counts"] = counts_json(count_files(*stored));
    res.set_content(r.dump(), "application/json");
  }

  // POST /api/import/jobs/{id}/urls
  void issue_tickets(const std::string& job_id, const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
      return bad_request(res, "bad_request", "The body must be a JSON object.");
    std::vector<std::int64_t> wanted;
    // A missing "idx" asks for every unfinished file, while an empty array asks for none.
    const bool listed = body.contains("idx");
    if (listed) {
      if (!body["idx"].is_array()) return bad_request(res, "bad_request", "idx must be an array.");
      for (const json& v : body["idx"]) {
        if (!v.is_number_integer()) return bad_request(res, "bad_request", "idx must hold integers.");
        wanted.push_back(v.get<std::int64_t>());
      }
    }
    std::lock_guard lock(m);
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return not_found(res);
    ServiceJob& job = it->second;
    if (!listed) {
      // Everything not yet verified or failed: also files whose earlier ticket or stored object
      // was never confirmed (the client may have ended before it could).
      for (const ServiceFile& f : job.files)
        if (f.state == "pending" || f.state == "ticketed" || f.state == "stored") wanted.push_back(f.idx);
    }
    // The reply is written out directly: for thousands of files it is built while the import
    // waits for it. The texts taken over are escaped once, as a JSON string without its end.
    const auto open_string = [](const std::string& text) {
      std::string quoted = json(text).dump();
      quoted.pop_back();
      return quoted;
    };
    // For job-0001 this is an opening quote followed by obj-job-0001-; the loop adds the rest and
    // the closing quote. What it adds is digits, hyphens and hex, which need no escape.
    const std::string aad_head = open_string("obj-" + job_id + "-");
    const std::string url_head = open_string(storage_base + "/storage/put/");
    std::string out = R"({"items":[)";
    out.reserve(wanted.size() * (url_head.size() + aad_head.size() + 128));
    tickets.reserve(tickets.size() + wanted.size());
    std::size_t count = 0;
    const std::string random = random_bytes(16 * wanted.size());  // at once: a call each costs more
    for (std::int64_t idx : wanted) {
      // Zero means no limit. Files beyond the limit are simply absent from the reply and keep
      // their state, so the client has to ask again for them.
      if (opt.tickets_per_reply != 0 && count >= opt.tickets_per_reply) break;
      // Indexes outside the job are passed over without an error. The sign is tested first because
      // the cast would turn a negative index into a huge one.
      if (idx < 0 || static_cast<std::size_t>(idx) >= job.files.size()) continue;
      ServiceFile& f = job.files[static_cast<std::size_t>(idx)];
      // A failed file named by its index does get a ticket here, although a request without
      // indexes leaves failed files out.
      if (f.state == "verified") continue;
      // A new ticket makes the file's earlier addresses invalid.
      if (!f.ticket.empty()) tickets.erase(f.ticket);
      // Each issued ticket takes its own 16 bytes of the block, which become 32 hex characters.
      // `count` moves on only for issued tickets and so stays below the number of wanted files.
      f.ticket = hex_lower(bytes_of(std::string_view(random).substr(16 * count, 16)));
      const std::string& token = f.ticket;
      tickets.insert_or_assign(token, std::pair{job_id, idx});
      // A file whose object was already stored goes back to "ticketed" as well and counts as still
      // to send, though its object is kept.
      f.state = "ticketed";
      // "<idx>-<object number>", written without temporaries: thousands are made while the
      // import waits.
      char tail_buf[48];
      char* end = std::to_chars(tail_buf, tail_buf + 20, idx).ptr;
      *end++ = '-';
      // The object number rises with every ticket in all jobs, so a new ticket also gives the file
      // a new object name: index 3 with number 17 in job-0001 is obj-job-0001-3-17. Uploads are
      // checked against the latest name.
      end = std::to_chars(end, end + 20, next_object++).ptr;
      const std::string_view object_tail(tail_buf, static_cast<std::size_t>(end - tail_buf));
      f.aad_object_id.assign("obj-").append(job_id).append("-").append(object_tail);
      f.encrypted_size = object_size(f.size, job.chunk_size);
      if (count++ != 0) out += ',';
      out += R"({"idx":)";
      append_number(out, idx);
      out.append(R"(,"aadObjectId":)").append(aad_head).append(object_tail).append("\"");
      out += R"(,"encryptedSize":)";
      append_number(out, f.encrypted_size);
      out.append(R"(,"putUrl":)").append(url_head).append(token).append("\"}");
    }
    out += "]}";
    set_body(res, std::move(out), "application/json");
  }

  // What an upload needs of its ticket's file, taken when the request is recorded.
  struct Upload {
    ServiceFile* file = nullptr;  // files never move once registered
    std::int64_t idx = 0;
    std::string key, aad, sha256;
    std::uint64_t size = 0, encrypted_size = 0;
  };

  // The file the ticket `token` is for, if any. Called with `m` held.
  std::optional<Upload> find_upload(const std::string& token) {
    auto t = tickets.find(token);
    if (t == tickets.end()) return std::nullopt;
    // Neither lookup can miss: jobs are not removed, and the index was checked when the ticket was
    // issued.
    ServiceJob& job = jobs.at(t->second.first);
    ServiceFile& f = job.files[static_cast<std::size_t>(t->second.second)];
    // The values are copied so that the check can run without the lock even if a new ticket
    // changes the file meanwhile. Only the pointer leads back to the shared file.
    return Upload{&f, f.idx, job.data_key, f.aad_object_id, f.sha256, f.size, f.encrypted_size};
  }

  // PUT /storage/put/{ticket}. The object is checked and copied without the lock, which is
  // taken once, to store it.
  void store_object(const std::optional<Upload>& upload, const httplib::Request& req,
                    httplib::Response& res) {
    // Reached for an unknown ticket and for one replaced by a newer ticket. There is no file to
    // count the attempt on.
    if (!upload) {
      res.status = 403;
      res.set_content(error_body("forbidden", "The upload address is not valid."), "application/json");
      return;
    }
    ServiceFile& f = *upload->file;
    if (!req.has_header("Content-Length")) {
      std::lock_guard lock(m);
      ++f.puts;
      res.status = 411;
      res.set_content(error_body("length_required", "Content-Length is required."), "application/json");
      return;
    }
    // The size must match to the byte. The state and any earlier object stay as they were, but the
    // failed check is noted on the file.
    if (req.body.size() != upload->encrypted_size) {
      std::lock_guard lock(m);
      ++f.puts;
      f.check = "length";
      res.status = 400;
      res.set_content(error_body("bad_length", "The object does not have the announced size."),
                      "application/json");
      return;
    }

    // An object that fails the check is stored and answered with 200 all the same. The client
    // learns of it only when it confirms the file, as a "retry" that names the failed step.
    std::string check = "ok";
    auto plain = lve1_decrypt(bytes_of(upload->key), upload->aad, upload->size, bytes_of(req.body));
    if (!plain) {
      check = "decrypt";
    } else if (plain->size() != upload->size) {
      check = "size";
    } else if (sha256_hex(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size())) !=
               upload->sha256) {
      check = "sha256";
    }
    // The ETag is the MD5 of the encrypted bytes as sent, not of the design inside.
    const std::string etag = md5_hex(req.body);
    // Copied before the lock is taken: a copy into fresh memory (page faults and all) under the
    // lock would hold up every other request.
    std::string object = req.body;

    std::lock_guard lock(m);
    ++f.puts;
    f.object.swap(object);  // the file's previous object is freed after the lock is let go
    f.etag = etag;
    f.check = check;
    // A late upload to a verified file replaces the object without reopening the file.
    if (f.state != "verified") f.state = "stored";
    res.set_header("ETag", "\"" + etag + "\"");
    res.status = 200;
  }

  // POST /api/import/jobs/{id}/complete
  void complete(const std::string& job_id, const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("done") || !body["done"].is_array())
      return bad_request(res, "bad_request", "The body must hold a done array.");
    struct Entry {
      std::int64_t idx = 0;
      std::string etag;  // as sent
      std::string result;
      std::optional<std::string> reason;
    };
    // Read and checked before anything changes; the lock is held only while the files are
    // judged, as every upload waits for it meanwhile.
    std::vector<Entry> entries;
    for (const json& d : body["done"]) {
      if (!d.is_object() || !d.contains("idx") || !d["idx"].is_number_integer() || !d.contains("etag") ||
          !d["etag"].is_string())
        return bad_request(res, "bad_request", "Every entry must hold idx and etag.");
      // Order and repeats are kept: an index sent twice is judged twice, the second time with the
      // state the first left behind.
      entries.push_back({d["idx"].get<std::int64_t>(), d["etag"].get<std::string>(), {}, {}});
    }
    Counts counts;
    {
      std::lock_guard lock(m);
      auto it = jobs.find(job_id);
      if (it == jobs.end()) return not_found(res);
      ServiceJob& job = it->second;
      for (Entry& e : entries) judge(job_id, job, e.idx, e.etag, e.result, e.reason);
      // Counted under the same lock as the judging, so the totals match the outcomes sent with
      // them.
      counts = count_files(job);
    }
    ordered outcomes = ordered::array();
    for (const Entry& e : entries) {
      ordered o;
      o["idx"] = e.idx;
      o["result"] = e.result;
      if (e.reason) o["reason"] = *e.reason;
      outcomes.push_back(std::move(o));
    }
    ordered r;
    r["outcomes"] = std::move(outcomes);
    r["counts"] = counts_json(counts);
    // Failed files do not stand in the way: a job can be finished without being complete.
    r["finished"] = counts.to_send == 0 && counts.to_link == 0;
    res.set_content(r.dump(), "application/json");
  }

  // The outcome of one confirmed file, and the file's new state. Called with `m` held.
  void judge(const std::string& job_id, ServiceJob& job, std::int64_t idx, const std::string& etag,
             std::string& result, std::optional<std::string>& reason) {
    ServiceFile* f = (idx >= 0 && static_cast<std::size_t>(idx) < job.files.size())
                         ? &job.files[static_cast<std::size_t>(idx)]
                         : nullptr;
    // Outcomes set by force_outcome come first and are used up one per confirmation. They apply
    // even to an index the job does not have.
    auto forced_it = forced.find({job_id, idx});
    if (forced_it != forced.end() && !forced_it->second.empty()) {
      std::tie(result, reason) = forced_it->second.front();
      forced_it->second.pop_front();
    } else if (f == nullptr) {
      result = "failed";
      reason = "unknown file";
    } else if (f->state == "verified") {
      // Confirming a verified file again is harmless, whatever ETag comes with it.
      result = "verified";
    } else if (f->object.empty() && f->state != "stored") {
      result = "retry";
      reason = "no object";
    } else if (!etag.empty() && ascii::to_lower(strip_quotes(etag)) != f->etag) {
      // The sent ETag is compared without its quotes and in lower case, so "ABCD" in quotes
      // matches abcd. An empty one skips the comparison.
      result = "retry";
      reason = "etag mismatch";
    } else if (f->check != "ok") {
      result = "retry";
      reason = "object check failed: " + f->check;
    } else {
      result = "verified";
    }
    if (f == nullptr) return;
    // Only the step into "verified" touches the library. On a repeated confirmation the file would
    // find its own digest there and be taken for a duplicate.
    if (result == "verified" && f->state != "verified") {
      // insert reports whether the digest was new. Two equal files in one job therefore count as
      // one added and one duplicate.
      f->duplicate = !library.insert(f->sha256).second;
      f->state = "verified";
    } else if (result == "retry") {
      // The stored object stays, so after an ETag mismatch the client can confirm again with the
      // right value and need not upload anew.
      f->state = "pending";
    } else if (result != "verified") {
      // Every other result ends here, including unusual texts given to force_outcome.
      f->state = "failed";
    }
  }

  // POST /api/import/jobs/{id}/retry
  void retry(const std::string& job_id, httplib::Response& res) {
    std::lock_guard lock(m);
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return not_found(res);
    std::uint64_t n = 0;
    for (ServiceFile& f : it->second.files) {
      // Resets the "ticketed" and "failed" files. A stored object only waits for its confirmation
      // and is left alone. The tickets stay valid until new ones replace them.
      if (f.state != "verified" && f.state != "stored" && f.state != "pending") {
        f.state = "pending";
        ++n;
      }
    }
    ordered r;
    r["ok"] = true;
    r["files"] = n;
    res.set_content(r.dump(), "application/json");
  }

  // GET /api/import/jobs/{id}
  void status(const std::string& job_id, httplib::Response& res) {
    std::lock_guard lock(m);
    auto it = jobs.find(job_id);
    if (it == jobs.end()) return not_found(res);
    const ServiceJob& job = it->second;
    std::uint64_t added = 0, duplicates = 0, verified = 0;
    for (const ServiceFile& f : job.files) {
      if (f.state != "verified") continue;
      ++verified;
      (f.duplicate ? duplicates : added) += 1;
    }
    ordered r;
    // A job without files has nothing left to verify and counts as complete.
    r["status"] = verified == job.files.size() ? "complete" : "incomplete";
    r["counts"] = counts_json(count_files(job));
    // Here "failed" means everything not verified, so files still waiting are included, unlike in
    // the counts above.
    r["summary"] = {{"added", added}, {"duplicates", duplicates}, {"failed", job.files.size() - verified}};
    res.set_content(r.dump(), "application/json");
  }

  // POST /api/desktop/usb/files
  void usb_files(const httplib::Request& req, httplib::Response& res) {
    json sel = json::parse(req.body, nullptr, false);
    if (sel.is_discarded() || !sel.is_object() || sel.empty())
      return bad_request(res, "bad_selection", "The selection must be a JSON object.");
    std::size_t offset = 0;
    for (const auto& [k, v] : sel.items()) {
      if (k == "after") {
        // The pointer is null when the value is not a string. A cursor is "c" and a position, such
        // as c20. The length test is needed for a bare "c", where the number parser stops at the
        // end of the text without having read a digit.
        const std::string* s = v.get_ptr<const std::string*>();
        if (s == nullptr || !s->starts_with("c") ||
            std::from_chars(s->data() + 1, s->data() + s->size(), offset).ptr != s->data() + s->size() ||
            s->size() < 2)
          return bad_request(res, "bad_cursor", "The cursor is not valid.");
      } else if (k != "all" && k != "fileIds" && k != "projectIds" && k != "collectionIds") {
        return bad_request(res, "bad_selection", "Unknown selection key " + k + ".");
      }
    }
    // A missing key or one that does not hold an array selects nothing.
    auto listed = [&](const char* key, const std::string& value) {
      if (!sel.contains(key) || !sel[key].is_array()) return false;
      return std::any_of(sel[key].begin(), sel[key].end(),
                         [&](const json& x) { return x.is_string() && x == value; });
    };
    const bool all = sel.contains("all") && sel["all"] == true;
    std::lock_guard lock(m);
    std::vector<const StoredDesign*> chosen;
    // Chosen anew for each page, in the order the designs were added. The cursor is a position in
    // this list, so the client must repeat the same selection with it; designs added between pages
    // come at the end.
    for (const StoredDesign& d : designs) {
      const bool in_collection =
          std::any_of(d.design.collections.begin(), d.design.collections.end(),
                      [&](const std::string& c) { return listed("collectionIds", c); });
      if (all || listed("fileIds", d.design.file_id) || listed("projectIds", d.design.project) ||
          in_collection)
        chosen.push_back(&d);
    }
    // A cursor exactly at the end is allowed and gives an empty page.
    if (offset > chosen.size()) return bad_request(res, "bad_cursor", "The cursor is not valid.");
    std::uint64_t bytes = 0;
    // The total covers the whole selection, not the page, and uses the true content sizes even
    // where the listing is overridden.
    for (const StoredDesign* d : chosen) bytes += d->design.content.size();
    // A page size of zero would never get any further, so at least one item is sent.
    const std::size_t page = std::max<std::size_t>(1, opt.usb_page_size);
    const std::size_t end = std::min(chosen.size(), offset + page);
    ordered items = ordered::array();
    for (std::size_t i = offset; i < end; ++i) {
      const Design& d = chosen[i]->design;
      ordered it;
      it["fileId"] = d.file_id;
      it["name"] = d.name;
      it["designer"] = d.designer;
      it["project"] = d.project;
      it["folder"] = d.folder;
      const DesignOverride& o = chosen[i]->listed;
      it["size"] = o.size.value_or(d.content.size());
      it["sha256"] = o.sha256.value_or(chosen[i]->sha256);
      it["aadObjectId"] = o.aad_object_id.value_or("design-" + d.file_id);
      it["getUrl"] = o.get_url.value_or(storage_base + "/storage/get/" + encode_segment(d.file_id));
      items.push_back(std::move(it));
    }
    ordered r;
    r["dataKey"] = base64(usb_key);
    r["items"] = std::move(items);
    r["total"] = {{"files", chosen.size()}, {"bytes", bytes}};
    // With five designs and pages of two, the replies carry c2, then c4, then no "next", which
    // tells the client to stop.
    if (end < chosen.size()) r["next"] = "c" + std::to_string(end);
    res.set_content(r.dump(), "application/json");
  }

  // GET /storage/get/{fileId}
  void get_object(const std::string& file_id, httplib::Response& res) {
    std::lock_guard lock(m);
    for (const StoredDesign& d : designs) {
      if (d.design.file_id != file_id) continue;
      res.set_content(d.object, "application/octet-stream");
      // Worked out from the object as it is now, so it also fits one replaced by
      // set_design_object.
      res.set_header("ETag", "\"" + md5_hex(d.object) + "\"");
      return;
    }
    not_found(res);
  }

  // Gives one server its routes and settings. `secure` goes into the log and picks the port on
  // which handle() looks for a connection to drop.
  void install(httplib::Server& s, bool secure) {
    auto route = [this, secure](Endpoint e, auto fn, bool by_job) {
      return [this, secure, e, fn, by_job](const httplib::Request& req, httplib::Response& res) {
        // The first captured part of the address, a job or file id, is what scripts can aim at.
        // Endpoints without one have an empty target.
        const std::string target =
            by_job && req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
        // Capturing by reference is fine here, as handle() calls both functions before it returns.
        handle(
            e, secure, req, res, [&] { return target; },
            [&](const httplib::Request& q, httplib::Response& a) { fn(target, q, a); });
      };
    };
    s.Post("/api/import/jobs",
           route(
               Endpoint::CreateJob, [this](const std::string&, const auto& q, auto& a) { create_job(q, a); },
               false));
    s.Post(R"(/api/import/jobs/([^/]+)/urls)",
           route(
               Endpoint::Tickets,
               [this](const std::string& id, const auto& q, auto& a) { issue_tickets(id, q, a); }, true));
    s.Post(R"(/api/import/jobs/([^/]+)/complete)",
           route(
               Endpoint::Complete,
               [this](const std::string& id, const auto& q, auto& a) { complete(id, q, a); }, true));
    s.Post(R"(/api/import/jobs/([^/]+)/retry)",
           route(
               Endpoint::Retry, [this](const std::string& id, const auto&, auto& a) { retry(id, a); }, true));
    s.Get(R"(/api/import/jobs/([^/]+))",
          route(
              Endpoint::JobStatus, [this](const std::string& id, const auto&, auto& a) { status(id, a); },
              true));
    s.Post("/api/desktop/usb/files",
           route(
               Endpoint::UsbFiles, [this](const std::string&, const auto& q, auto& a) { usb_files(q, a); },
               false));
    s.Put(R"(/storage/put/([^/]+))", [this, secure](const httplib::Request& req, httplib::Response& res) {
      const std::string token = req.matches[1];
      std::optional<Upload> upload;  // looked up with the request's record, under the same lock
      // Upload scripts are aimed at the file's index as text, such as "3", and not at the ticket,
      // which a test cannot know beforehand. Files with the same index in different jobs share a
      // script. An unknown ticket has an empty target and meets only the scripts for all uploads.
      const auto target = [&] {
        upload = find_upload(token);
        return upload ? std::to_string(upload->idx) : std::string();
      };
      handle(Endpoint::Put, secure, req, res, target,
             [&](const httplib::Request& q, httplib::Response& a) { store_object(upload, q, a); });
    });
    s.Get(
        R"(/storage/get/([^/]+))",
        route(
            Endpoint::Get, [this](const std::string& id, const auto&, auto& a) { get_object(id, a); }, true));
    auto other = [this, secure](const httplib::Request& req, httplib::Response& res) {
      handle(
          Endpoint::Other, secure, req, res, [] { return std::string(); },
          [](const httplib::Request&, httplib::Response& a) { not_found(a); });
    };
    // Added last, because the library takes the first handler that matches.
    s.Get(".*", other);
    s.Post(".*", other);
    s.Put(".*", other);
    // The library looks for a file in the mounted folder before it tries the GET handlers, so
    // files served from there do not appear in the request log.
    if (!opt.static_dir.empty() && !s.set_mount_point("/", opt.static_dir.string()))
      throw std::runtime_error("fake service: cannot serve " + opt.static_dir.string());
    // An idle connection is closed after two seconds.
    s.set_keep_alive_timeout(2);
    // Like the real service: a connection serves many requests, and 16 uploads at once plus the
    // API calls each keep one open (a worker thread each).
    s.set_keep_alive_max_count(1000);
    s.new_task_queue = [] { return new httplib::ThreadPool(48); };
    s.set_tcp_nodelay(true);  // answers go out at once, not after the peer's delayed acknowledgement
  }
};

FakeService::FakeService(FakeServiceOptions options) : impl_(std::make_unique<Impl>()) {
  // A peer that hangs up must not end the test process while an answer is written.
  ::signal(SIGPIPE, SIG_IGN);
  Impl& d = *impl_;
  d.opt = std::move(options);
  // The certificate is issued afresh from the test's own authority; clients need ca_pem() to
  // accept it.
  IssuedCertificate cert = d.authority.issue(d.opt.host_names);
  d.https = std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get());
  d.http = std::make_unique<httplib::Server>();
  if (!d.https->is_valid()) throw std::runtime_error("fake service: TLS set-up failed");
  d.install(*d.https, true);
  d.install(*d.http, false);

  // The library listens with a queue of 5 connections. A burst of new ones (eight at once when
  // the uploads widen to 16) overflows it, and a connection dropped there is tried again by the
  // client's TCP only a second later; a real service takes such a burst, so the queue is widened.
  auto bind = [](httplib::Server& s, int port) {
    // Filled in by the callback while the library makes the socket, which is the only way here to
    // get at the listening descriptor.
    int fd = -1;
    s.set_socket_options([&fd](socket_t sock) {
      httplib::default_socket_options(sock);
      fd = sock;  // the last one made is the one bound
    });
    const int bound =
        port == 0 ? s.bind_to_any_port("127.0.0.1") : (s.bind_to_port("127.0.0.1", port) ? port : -1);
    s.set_socket_options(httplib::default_socket_options);  // no reference to `fd` left behind
    // Calling listen again on a listening socket only changes the length of its queue.
    if (bound > 0 && (fd < 0 || ::listen(fd, SOMAXCONN) != 0)) return -1;
    return bound;
  };
  d.https_port = bind(*d.https, d.opt.https_port);
  d.http_port = bind(*d.http, d.opt.http_port);
  if (d.https_port <= 0 || d.http_port <= 0)
    throw std::runtime_error("fake service: cannot bind on 127.0.0.1");
  // https_url() reads this member, so it must be set before the storage base is worked out from
  // it.
  https_port_ = d.https_port;
  http_port_ = d.http_port;
  d.storage_base = d.opt.storage_base.empty() ? https_url() : d.opt.storage_base;

  // A port that refuses: bound, never listening.
  d.refused_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (d.refused_fd < 0 || ::bind(d.refused_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(d.refused_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("fake service: cannot reserve a refusing port");
  // The system chose the port, as none was asked for. The socket stays open until stop(), so
  // nothing else can take the port and start to answer on it.
  d.refused_port = ntohs(a.sin_port);

  // Started last, when routes, ports and storage base are in place, since requests are served from
  // here on. Each thread stays in its accept loop until its server is stopped.
  d.https_thread = std::thread([&d] { d.https->listen_after_bind(); });
  d.http_thread = std::thread([&d] { d.http->listen_after_bind(); });
  // stop() is lost on a server whose accept loop has not begun yet.
  while (!d.https->is_running() || !d.http->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeService::~FakeService() { stop(); }

void FakeService::stop() {
  Impl& d = *impl_;
  // Read without the lock: stop() may be repeated, the destructor does so, but two threads must
  // not call it at once.
  if (d.stopped) return;
  d.stopped = true;
  {
    // Set before the servers are stopped: requests held by a fault would otherwise keep their
    // worker threads, and the joins below would not return.
    std::lock_guard lock(d.m);
    d.stopping = true;
  }
  d.cv.notify_all();
  d.https->stop();
  d.http->stop();
  // Connections kept alive would hold the servers' threads until their idle time-out.
  shutdown_connections(d.https_port);
  shutdown_connections(d.http_port);
  if (d.https_thread.joinable()) d.https_thread.join();
  if (d.http_thread.joinable()) d.http_thread.join();
  if (d.refused_fd >= 0) ::close(d.refused_fd);
  d.refused_fd = -1;
}

std::string FakeService::https_url() const { return "https://127.0.0.1:" + std::to_string(https_port_); }
std::string FakeService::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string FakeService::refused_url() const {
  return "https://127.0.0.1:" + std::to_string(impl_->refused_port);
}
const std::string& FakeService::ca_pem() const { return impl_->authority.ca_pem(); }

// Adds to what is left of an earlier script for the same endpoint and target. Each matching
// request uses up one entry.
void FakeService::script(Endpoint endpoint, std::vector<std::optional<Fault>> sequence, std::string target) {
  std::lock_guard lock(impl_->m);
  auto& q = impl_->scripts[{endpoint, std::move(target)}];
  for (auto& f : sequence) q.push_back(std::move(f));
}

// Applies to requests for which no script entry is left, until clear_faults(). A second call
// replaces the first fault.
void FakeService::fail_always(Endpoint endpoint, Fault fault) {
  std::lock_guard lock(impl_->m);
  impl_->always[endpoint] = std::move(fault);
}

// Requests already waiting in a fault go on waiting; release_stalls() frees them.
void FakeService::clear_faults() {
  std::lock_guard lock(impl_->m);
  impl_->scripts.clear();
  impl_->always.clear();
}

void FakeService::release_stalls() {
  {
    std::lock_guard lock(impl_->m);
    ++impl_->release_gen;
  }
  impl_->cv.notify_all();
}

std::vector<RecordedRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->m);
  return impl_->log;
}

std::vector<RecordedRequest> FakeService::requests(Endpoint endpoint) const {
  std::lock_guard lock(impl_->m);
  std::vector<RecordedRequest> out;
  for (const RecordedRequest& r : impl_->log)
    if (r.endpoint == endpoint) out.push_back(r);
  return out;
}

// Starts the counts of wait_for_requests() and connections() again from zero.
void FakeService::clear_requests() {
  std::lock_guard lock(impl_->m);
  impl_->log.clear();
}

// Tells connections apart by the client's port and the server used. Only those that carried a
// logged request are seen.
std::size_t FakeService::connections() const {
  std::lock_guard lock(impl_->m);
  std::set<std::pair<bool, int>> seen;
  for (const RecordedRequest& r : impl_->log) seen.emplace(r.https, r.remote_port);
  return seen.size();
}

// Counts from the last clear_requests(), so it returns at once when enough requests are already
// logged, and false when the time runs out first.
bool FakeService::wait_for_requests(Endpoint endpoint, std::size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->m);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(impl_->log.begin(), impl_->log.end(),
                             [&](const RecordedRequest& r) { return r.endpoint == endpoint; })) >= count;
  });
}

void FakeService::set_token(std::string token) {
  std::lock_guard lock(impl_->m);
  impl_->opt.token = std::move(token);
}

void FakeService::set_chunk_size(std::uint64_t chunk_size) {
  std::lock_guard lock(impl_->m);
  impl_->opt.chunk_size = chunk_size;
}

void FakeService::set_available_bytes(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(impl_->m);
  impl_->opt.available_bytes = bytes;
}

// Zero lifts the limit.
void FakeService::set_tickets_per_reply(std::size_t n) {
  std::lock_guard lock(impl_->m);
  impl_->opt.tickets_per_reply = n;
}

void FakeService::set_usb_page_size(std::size_t n) {
  std::lock_guard lock(impl_->m);
  impl_->opt.usb_page_size = n;
}

void FakeService::force_outcome(std::string_view job_id, std::int64_t idx, std::string result,
                                std::optional<std::string> reason) {
  std::lock_guard lock(impl_->m);
  impl_->forced[{std::string(job_id), idx}].emplace_back(std::move(result), std::move(reason));
}

// A file with this digest is reported as a duplicate once verified. The texts are compared as they
// are, so give it in the same case as the manifest.
void FakeService::add_library_sha256(std::string sha256_hex) {
  std::lock_guard lock(impl_->m);
  impl_->library.insert(std::move(sha256_hex));
}

std::vector<ServiceJob> FakeService::jobs() const {
  std::lock_guard lock(impl_->m);
  std::vector<ServiceJob> out;
  // Copies in order of job id, which later requests do not change.
  for (const auto& [id, job] : impl_->jobs) out.push_back(job);
  return out;
}

std::optional<ServiceJob> FakeService::job(std::string_view job_id) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->jobs.find(std::string(job_id));
  if (it == impl_->jobs.end()) return std::nullopt;
  return it->second;
}

std::optional<ServiceJob> FakeService::job_for_client(std::string_view client_job_id) const {
  std::lock_guard lock(impl_->m);
  auto it = impl_->by_client.find(std::string(client_job_id));
  if (it == impl_->by_client.end()) return std::nullopt;
  // The latest job when the client id was registered with differing manifests.
  return impl_->jobs.at(it->second);
}

// Encrypts before taking the lock, so requests are not held up; the USB key can be read without it
// because it does not change. The name bound to the object, "design-" and the file id, is the one
// usb_files lists, and the two must stay the same. Ids are not checked for repeats: a second
// design with the same id is listed too, but downloads get the first.
void FakeService::add_design(Design design) {
  StoredDesign d;
  d.sha256 = sha256_hex(design.content);
  auto object = lve1_encrypt(bytes_of(impl_->usb_key), 1024 * 1024, "design-" + design.file_id,
                             bytes_of(design.content));
  if (!object) throw std::runtime_error("fake service: cannot encrypt a design");
  d.object.assign(reinterpret_cast<const char*>(object->data()), object->size());
  d.design = std::move(design);
  std::lock_guard lock(impl_->m);
  impl_->designs.push_back(std::move(d));
}

const std::string& FakeService::usb_data_key() const { return impl_->usb_key; }

// The listing keeps the size and digest of the original content, so the client sees an object that
// does not fit them.
void FakeService::set_design_object(std::string_view file_id, std::string object) {
  std::lock_guard lock(impl_->m);
  for (StoredDesign& d : impl_->designs)
    if (d.design.file_id == file_id) d.object = std::move(object);
}

// Replaces the whole set of overrides: a field left out goes back to its true value.
void FakeService::override_design(std::string_view file_id, DesignOverride override_values) {
  std::lock_guard lock(impl_->m);
  for (StoredDesign& d : impl_->designs)
    if (d.design.file_id == file_id) d.listed = std::move(override_values);
}

std::string FakeService::design_object(std::string_view file_id) const {
  std::lock_guard lock(impl_->m);
  for (const StoredDesign& d : impl_->designs)
    if (d.design.file_id == file_id) return d.object;
  // An unknown id gives an empty text, not an error.
  return {};
}

}  // namespace lv::test
