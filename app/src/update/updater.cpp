/*
 * Takes an installation from its running version to a newer one in four calls that build on each
 * other: check() yields the description that download() and install() take, and restart() replaces
 * the process with what install() put in place. Failures travel as strings: the HTTP steps are
 * worded here, while manifest, signature and package errors pass through unchanged. The one thing
 * a call leaves behind for a later one is previous_, which install() fills and restart() uses to
 * undo the switch. The package stays in memory between download and install.
 */
#include "update/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>

#include "base/logging.hpp"

namespace lv::update {

std::string status_text(std::uint16_t status) {
  // The HTTP status code registry, without the codes it marks unused; 418 keeps the phrase that
  // every HTTP library knows it by.
  static constexpr std::pair<std::uint16_t, std::string_view> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Content"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  // The binary search needs the rows sorted by code, so a new row must go in its place. For 306,
  // which has no row, it stops at 307, the first code not below it; the equality test then fails
  // and the text is just "306".
  const auto it = std::lower_bound(std::begin(kReasons), std::end(kReasons), status,
                                   [](const auto& entry, std::uint16_t code) { return entry.first < code; });
  if (it != std::end(kReasons) && it->first == status) (out += ' ') += it->second;
  return out;
}

// Fills in only what the configuration holds. The version, stop flag and limits keep their
// defaults, and install_root stays an error until the caller sets it, which makes check() and
// install() refuse.
std::expected<UpdaterSettings, std::string> settings_from_config(const nlohmann::json& s) {
  UpdaterSettings out;
  // contains() goes before each s[...] because operator[] on a const json object has no defined
  // result for a missing key. An empty endpoint list and a list of two both count as incomplete.
  if (!s.is_object() || !s.contains("endpoints") || !s["endpoints"].is_array() ||
      s["endpoints"].size() != 1 || !s["endpoints"][0].is_string() || !s.contains("pubkey") ||
      !s["pubkey"].is_string())
    return std::unexpected(std::string("the updater settings are incomplete"));
  out.endpoint = s["endpoints"][0].get<std::string>();
  out.pubkey = s["pubkey"].get<std::string>();
  out.require_signed_version = s.value("requireSignedVersion", false);
  return out;
}

LinuxUpdater::LinuxUpdater(UpdaterSettings settings, MinisignKey key, std::shared_ptr<const HttpClient> http)
    : settings_(std::move(settings)), key_(key), http_(std::move(http)) {}

std::expected<std::shared_ptr<LinuxUpdater>, std::string> LinuxUpdater::create(
    UpdaterSettings settings, std::shared_ptr<const HttpClient> http) {
  auto key = parse_key_setting(settings.pubkey);
  if (!key) return std::unexpected(key.error());
  if (!http) return std::unexpected(std::string("the updater has no HTTP client"));
  // The constructor is private and out of reach for std::make_shared, hence the plain new.
  return std::shared_ptr<LinuxUpdater>(new LinuxUpdater(std::move(settings), *key, std::move(http)));
}

namespace {

// "60 s", or "1500 ms" for a limit that is not whole seconds.
std::string limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

std::string failure_text(HttpFailure f) {
  switch (f) {
    case HttpFailure::NotSent:
      return "the update address was refused";
    case HttpFailure::NoAnswer:
      return "the update server did not answer";
    case HttpFailure::BodyBroken:
      return "the answer of the update server broke off";
  }
  return "the update server did not answer";
}

std::optional<std::uint64_t> content_length(const HttpHead& head) {
  const auto v = head.header("Content-Length");
  if (!v) return std::nullopt;
  std::uint64_t n = 0;
  const auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // from_chars stops at the first character it cannot use: "12ab" reads as 12 with p short of the
  // end, and a number above 64 bits sets ec. Both then count as no announced length.
  if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::optional<UpdateDescription>, std::string> LinuxUpdater::check() {
  // An installation that cannot replace itself says so instead of offering forever.
  if (!settings_.install_root) return std::unexpected(settings_.install_root.error());
  HttpRequest req;
  req.url = settings_.endpoint;
  req.stop = settings_.stop.get();
  req.deadline = settings_.manifest_deadline;
  std::string body;
  bool too_large = false;
  HttpSink sink;
  sink.on_body = [&](std::string_view piece) {
    // Tested before the append, so body never outgrows kManifestMaxBytes however large one piece
    // is; a body of exactly that size passes.
    if (body.size() + piece.size() > kManifestMaxBytes) {
      too_large = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto head = http_->send(req, sink);
  if (!head && head.error().phase == HttpPhase::Deadline)
    return std::unexpected("the update manifest did not arrive whole within " +
                           limit_text(settings_.manifest_deadline));
  if (!head) return std::unexpected(failure_text(head.error()));
  if (head->status < 200 || head->status > 299)
    return std::unexpected("Manifest request failed with status: " + status_text(head->status));
  if (too_large) return std::unexpected(std::string("the update manifest is malformed: it is too large"));
  auto release = read_manifest(body, settings_.platform, settings_.current_version);
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::optional<UpdateDescription>();
  UpdateDescription d;
  d.current_version = settings_.current_version_text;
  d.new_version = (*release)->version;
  d.release = std::move(**release);
  return std::optional<UpdateDescription>(std::move(d));
}

std::expected<void, std::string> LinuxUpdater::verify(const UpdateDescription& update,
                                                      std::string_view bytes) const {
  std::optional<std::string_view> version;
  if (settings_.require_signed_version) version = update.new_version;
  // The qualified name reaches the free function, which the member verify() would otherwise hide.
  // The parameter called update does not interfere, since lookup of a name before :: ignores
  // variables.
  return update::verify(bytes, update.release.signature, key_, version);
}

std::expected<std::string, std::string> LinuxUpdater::download(const UpdateDescription& update,
                                                               const DownloadProgress& progress) {
  // The smaller of the announced size and the program's own maximum. A release announced above
  // kPackageMaxBytes can therefore never succeed: its body is refused at the cap or ends short of
  // the announced size.
  const std::uint64_t cap = std::min(update.release.size, kPackageMaxBytes);
  HttpRequest req;
  req.url = update.release.url;
  req.stop = settings_.stop.get();
  req.min_bytes_per_second = settings_.download_min_bytes_per_second;
  req.slow_window = settings_.download_slow_window;
  std::string bytes;
  std::optional<std::uint64_t> total;
  std::optional<std::string> refused;
  HttpSink sink;
  sink.on_head = [&](const HttpHead& head) {
    if (head.status < 200 || head.status > 299) {
      refused = "Download request failed with status: " + status_text(head.status);
      return false;
    }
    total = content_length(head);
    if (total && *total > cap) {
      refused = "the package is larger than announced";
      return false;
    }
    // The length has just been held to cap, so a huge Content-Length cannot ask for a huge buffer.
    if (total) bytes.reserve(static_cast<std::size_t>(*total));
    return true;
  };
  sink.on_body = [&](std::string_view piece) {
    // Needed besides the Content-Length test, since a chunked answer announces no length.
    if (bytes.size() + piece.size() > cap) {
      refused = "the package is larger than announced";
      return false;
    }
    bytes.append(piece);
    if (progress) progress(piece.size(), total);
    return true;
  };
  auto head = http_->send(req, sink);
  // Looked at before head, so that a stop the callbacks asked for is reported with their reason
  // and not as a transport failure.
  if (refused) return std::unexpected(*refused);
  if (!head && head.error().phase == HttpPhase::TooSlow)
    return std::unexpected("the package download moved less than " +
                           std::to_string(settings_.download_min_bytes_per_second) + " bytes a second for " +
                           limit_text(settings_.download_slow_window));
  if (!head) return std::unexpected(failure_text(head.error()));
  // Anything above the announced size was refused on the way in, so a difference here means
  // missing bytes.
  if (bytes.size() != update.release.size)
    return std::unexpected(std::string("the package is shorter than announced"));
  if (auto v = verify(update, bytes); !v) return std::unexpected(v.error());
  return bytes;
}

std::expected<void, std::string> LinuxUpdater::install(const UpdateDescription& update,
                                                       std::string_view bytes, const MayProceed& may_switch) {
  if (!settings_.install_root) return std::unexpected(settings_.install_root.error());
  // The bytes come from the caller, and nothing here ties them to what download() returned.
  if (auto v = verify(update, bytes); !v) return std::unexpected(v.error());
  auto previous = install_package(*settings_.install_root, update.new_version, bytes, may_switch);
  if (!previous) return std::unexpected(previous.error());
  // Set only after success, so a failed install leaves restart() with the target it had before.
  previous_ = *previous;
  return {};
}

// Keeps the new program from inheriting files and sockets open in this one. They are marked and
// not closed, so they still work here if execv() fails.
void close_inherited_descriptors() {
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      int fd = -1;
      const auto [p, ec] = std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
      // Skips "." and "..", which are no numbers, the three standard streams, and the listing's
      // own descriptor, which closedir() releases.
      if (ec != std::errc{} || fd <= 2 || fd == own) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(d);
  }
}

// The order matters. Permission is asked first, before before_exec gives anything up; the log is
// flushed before execv(), which runs no destructors or exit handlers that could still write
// buffered lines.
std::optional<std::string> LinuxUpdater::restart(const MayProceed& may_restart) {
  if (!settings_.install_root) return settings_.install_root.error();
  const InstallRoot& root = *settings_.install_root;
  // Points the link back at the version before the last install and returns the reason. If nothing
  // was installed, previous_ is empty and the link stays; if switching back fails too, that error
  // is appended after "; ".
  const auto put_back = [&](std::string why) -> std::string {
    if (previous_) {
      if (auto r = switch_current(root, *previous_); !r) why += "; " + r.error();
    }
    return why;
  };
  if (may_restart && !may_restart()) return put_back("work started while the update was being installed");
  if (settings_.before_exec) settings_.before_exec();
  log::flush(std::chrono::seconds(2));
  close_inherited_descriptors();
  const std::string program = root.current_program().string();
  char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
  ::execv(program.c_str(), argv);
  // execv() returns only on failure, so the old program is still running here.
  return put_back(std::string("the new version could not be started: ") + std::strerror(errno));
}

}  // namespace lv::update
