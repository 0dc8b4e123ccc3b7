/*
 * Takes a file that a page sends as a body plus a percent-encoded name header, and either saves it
 * where the user chooses or hands it to the print dialog. Both paths first go through name_header
 * and decode_file_payload, which clean the name and match the content to its extension. Saving
 * then goes on in callbacks: the save panel, perhaps a question about replacing, and a spawned
 * task that writes through a temporary file and a rename. The body is shared between those steps,
 * and each path ends in one reply.
 */
#include "bridge/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "base/config.hpp"
#include "bridge/pickers.hpp"
#include "util/fd_io.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace lv::bridge {

namespace fs = std::filesystem;

namespace {

// The kinds a page may send. A new kind needs an entry here as well as a case in each switch, or
// its extension is refused.
constexpr std::array<FileKind, 3> kKinds = {FileKind::pdf, FileKind::png, FileKind::txt};

// Covers white space beyond ASCII, such as the no-break space (0xA0) and the ideographic space
// (0x3000), so that these can't linger at the ends of a file name.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

using Chars = std::u32string;

Chars trim(const Chars& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_white_space(s[b])) ++b;
  while (e > b && is_white_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Trims only the end, for a stem that has just been cut to length and may now end in a space.
Chars trim_end(Chars s) {
  while (!s.empty() && is_white_space(s.back())) s.pop_back();
  return s;
}

// Gives nothing if any escape is malformed, so a name is never half decoded. The result is raw
// bytes that the caller must still check as UTF-8. "a%20b" becomes "a b".
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    const auto byte = percent::escaped_byte(text, i);
    if (!byte) return std::nullopt;
    out += *byte;
    // Skips the two hex digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return out;
}

// Looks at the content itself, so a name ending in .pdf is not enough. PDF and PNG are known by
// their first bytes only; text has to be valid UTF-8 throughout, without a zero byte.
bool content_fits(FileKind kind, std::string_view body) {
  switch (kind) {
    case FileKind::pdf:
      return body.starts_with("%PDF-");
    case FileKind::png:
      // The length is given because the signature is a run of bytes, not text to be measured.
      return body.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
    case FileKind::txt:
      return utf8::is_valid(body) && body.find('\0') == std::string_view::npos;
  }
  return false;
}

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The path that a write to `target` lands on: final symbolic links followed.
fs::path through_final_links(fs::path target) {
  // The limit ends the walk when links point at each other in a circle.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(target, ec))) return target;
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) return target;
    // A relative link counts from the folder it lies in: /a/x pointing to "y" leads to /a/y.
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  return target;
}

// Where no new file can be made beside the target, an existing writable file takes the new
// content in place: not atomic, but the write the user asked for.
std::expected<void, std::string> write_in_place(const fs::path& target, std::string_view bytes) {
  // Opened without O_TRUNC, so the old content is still whole if one of the checks below fails.
  // O_NOFOLLOW refuses a link at the final name, since the links have been followed already.
  const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_text("open", errno));
  const auto fail = [fd](const char* what, int err) -> std::expected<void, std::string> {
    ::close(fd);
    return std::unexpected(errno_text(what, err));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat", errno);
  if (!S_ISREG(st.st_mode)) return fail("open", EINVAL);
  if (auto w = write_fully(fd, bytes.data(), bytes.size()); !w) return fail("write", w.error());
  // Cuts off what is left of a longer old file: 4 new bytes over 10 old ones would otherwise keep
  // the last 6.
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail("truncate", errno);
  if (::fsync(fd) != 0) return fail("flush", errno);
  // Does not use `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) return std::unexpected(errno_text("close", errno));
  return {};
}

}  // namespace

// Lower case and without the dot. It serves both to recognise a kind and to build names, so the
// two always agree.
std::string_view file_extension(FileKind kind) {
  switch (kind) {
    case FileKind::pdf:
      return "pdf";
    case FileKind::png:
      return "png";
    case FileKind::txt:
      return "txt";
  }
  return "";
}

std::string_view file_filter_label(FileKind kind) {
  switch (kind) {
    case FileKind::pdf:
      return "PDF document";
    case FileKind::png:
      return "PNG picture";
    case FileKind::txt:
      return "Text file";
  }
  return "";
}

// The view points into the caller's map, which must outlive it. A value with bytes outside tab and
// printable ASCII counts as no header, so other characters have to arrive percent-encoded.
std::optional<std::string_view> name_header(const std::map<std::string, std::string>& headers) {
  const auto it = headers.find(std::string(kNameHeader));
  if (it == headers.end()) return std::nullopt;
  // Read as unsigned, so that bytes from 0x80 up compare as large values and not as negative ones.
  for (const unsigned char c : it->second)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return std::nullopt;
  return std::string_view(it->second);
}

// Turns the header into a plain file name. "..my%2Fplan.PDF" decodes to "..my/plan.PDF", becomes
// "..my-plan.PDF", loses its leading dots and ends as "my-plan.pdf". Replacing comes after
// decoding, because an escaped slash shows itself only then.
std::expected<FilePayload, PageError> decode_file_payload(std::optional<std::string_view> header,
                                                          std::string_view body) {
  if (!header) return std::unexpected(PageError::invalid);
  const auto decoded = percent_decode(*header);
  if (!decoded || !utf8::is_valid(*decoded)) return std::unexpected(PageError::invalid);

  Chars name;
  for (std::size_t pos = 0; pos < decoded->size();) {
    const auto d = utf8::decode(*decoded, pos);
    if (!d) return std::unexpected(PageError::invalid);
    char32_t c = d->code_point;
    // Characters that separate paths or that some file systems refuse become a dash, and control
    // characters a space, which the trimming below removes at the ends.
    if (c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
        c == U'\\' || c == U'|')
      c = U'-';
    else if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
      c = U' ';
    name += c;
    pos += d->length;
  }
  // Trimmed twice: first so that dots behind leading spaces are found, then again for spaces that
  // stood behind the dots. ".. a.pdf" becomes "a.pdf".
  name = trim(name);
  const std::size_t dots = name.find_first_not_of(U'.');
  name = trim(dots == Chars::npos ? Chars() : name.substr(dots));

  // Leading dots are gone by now, so ".pdf" has become "pdf" and is refused here for having no
  // extension, as is "plan." with nothing after its dot.
  const std::size_t dot = name.rfind(U'.');
  if (dot == Chars::npos || dot + 1 == name.size()) return std::unexpected(PageError::invalid);
  std::string ext;
  for (const char32_t c : name.substr(dot + 1)) {
    // Has to come before the cast to char, which would cut a wider character down to some other
    // one.
    if (c > 0x7F) return std::unexpected(PageError::invalid);
    ext += ascii::to_lower(static_cast<char>(c));
  }
  std::optional<FileKind> kind;
  for (const FileKind k : kKinds)
    if (ext == file_extension(k)) kind = k;
  if (!kind) return std::unexpected(PageError::invalid);

  Chars stem = trim(name.substr(0, dot));
  // Reached by names such as ". .pdf", where nothing but the extension is left.
  if (stem.empty()) return std::unexpected(PageError::invalid);
  // Counted in code points, not bytes, so the cut never falls inside a character.
  if (stem.size() > kMaxStemChars) stem.resize(kMaxStemChars);
  stem = trim_end(std::move(stem));

  // An empty body gets the same answer as one over the limit.
  if (body.empty() || body.size() > kMaxFileBytes) return std::unexpected(PageError::too_big);
  if (!content_fits(*kind, body)) return std::unexpected(PageError::invalid);

  std::string out;
  for (const char32_t c : stem) utf8::append(out, c);
  out += '.';
  out += file_extension(*kind);
  return FilePayload{std::move(out), *kind};
}

// Adds the kind's extension unless the chosen name already has it in any case. For a PDF,
// "plan.PDF" stays, while "plan" becomes "plan.pdf" and "plan.txt" becomes "plan.txt.pdf". A
// result that differs from the choice is a name the save panel has not asked about.
fs::path save_target(const fs::path& chosen, FileKind kind) {
  // Kept as a string of its own, because `ext` is a view into it.
  const std::string name = chosen.filename().native();
  std::string_view ext;
  bool has_ext = false;
  if (name != "..") {
    const auto dot = name.rfind('.');
    // A dot at the very start marks a hidden file, not an extension.
    if (dot != std::string::npos && dot != 0) {
      ext = std::string_view(name).substr(dot + 1);
      has_ext = true;
    }
  }
  if (has_ext && ascii::iequals(ext, file_extension(kind))) return chosen;
  fs::path out = chosen;
  out += ".";
  out += std::string(file_extension(kind));
  return out;
}

// Writes a new file beside the target and renames it over the old one, so a reader finds either
// the old content or the new, never a part. The exception is write_in_place, used when the folder
// takes no new file. After an error on the main path the target is as it was and the temporary
// file is removed.
std::expected<void, std::string> write_file_atomically(const fs::path& target, std::string_view bytes) {
  // Without this the rename would replace the link itself instead of the file it points to.
  const fs::path final_path = through_final_links(target);
  fs::path dir = final_path.parent_path();
  // A bare file name has no parent, and both the temporary file and the folder flush need a folder
  // to open.
  if (dir.empty()) dir = ".";

  struct stat old {};
  // Only a regular file hands on its owner and permissions or may be written in place.
  const bool replacing = ::stat(final_path.c_str(), &old) == 0 && S_ISREG(old.st_mode);

  std::random_device rd;
  fs::path temp;
  int fd = -1;
  // Tries another random name only when the last one was taken; other errors leave the loop at
  // once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", rd());
    temp = dir / (std::string(".lv-save-") + suffix);
    // O_EXCL makes the call fail rather than reuse a file of that name. The mode is cut by the
    // umask, which is what a file that replaces nothing ends up with.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) {
      const int err = errno;
      // The folder refuses new files, yet the existing file may still be writable.
      if (replacing && (err == EACCES || err == EPERM || err == EROFS))
        return write_in_place(final_path, bytes);
      return std::unexpected(errno_text("create", err));
    }
  }
  if (fd < 0) return std::unexpected(errno_text("create", EEXIST));

  // Callers pass errno as an argument, so it is read before close and unlink can change it.
  const auto fail = [&](const char* what, int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(what, err));
  };

  if (auto w = write_fully(fd, bytes.data(), bytes.size()); !w) return fail("write", w.error());
  if (replacing) {
    // The new file takes the old one's owner and group where this user may give them (a
    // refusal keeps this user's), then its permission bits, which a change of owner may clear.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), old.st_gid);
    if (::fchmod(fd, old.st_mode & 07777) != 0) return fail("chmod", errno);
  }
  // Flushed before the rename, so that the final name doesn't come to stand for content that
  // hasn't reached the disk.
  if (::fsync(fd) != 0) return fail("flush", errno);
  // Set to -1 first, so that `fail` won't close the descriptor again if close or rename goes
  // wrong.
  const int fd_to_close = std::exchange(fd, -1);
  if (::close(fd_to_close) != 0) return fail("close", errno);
  if (::rename(temp.c_str(), final_path.c_str()) != 0) return fail("rename", errno);

  // The new name is kept on disk; a folder that cannot be flushed loses nothing that was written.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// HOME wins over the account's home folder, and an empty value counts as missing for both. The
// lookups are passed in, so they can be replaced. Whether the folder exists is not checked.
std::optional<fs::path> downloads_folder(const Getenv& getenv, const AccountHome& account_home) {
  if (const auto home = getenv("HOME"); home && !home->empty()) return fs::path(*home) / "Downloads";
  if (const auto home = account_home(); home && !home->empty()) return fs::path(*home) / "Downloads";
  return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
  return downloads_folder(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      []() -> std::optional<std::string> {
        long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when the system names no size, and the fixed size then stands in.
        std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
        struct passwd pw {};
        struct passwd* found = nullptr;
        // A return of 0 with `found` still null means that the user has no entry.
        if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir)
          return std::nullopt;
        // Copied out, since pw_dir points into `buf`, which ends with this function.
        return std::string(found->pw_dir);
      });
}

namespace {

// The last step of a save, run by the spawned task. The log gets the size and kind or the error
// text, but not the file's name.
void write_and_reply(std::shared_ptr<const std::string> body, FileKind kind, fs::path target,
                     const PageReply& reply) {
  if (auto written = write_file_atomically(target, *body); !written) {
    log::warn("saving a file failed", {log::field("error", written.error())});
    return reply(std::unexpected(PageError::write_failed));
  }
  log::info("file saved", {log::field("bytes", body->size()), log::field("kind", file_extension(kind))});
  shell::Json answer = shell::Json::object();
  const fs::path name = target.filename();
  answer["name"] = name.empty() ? shell::Json(nullptr) : shell::Json(utf8::lossy_path(name));
  reply(std::move(answer));
}

// The answer when the user cancels: a success with a null name, so the page can tell it from a
// failure.
shell::Json no_name() {
  shell::Json answer = shell::Json::object();
  answer["name"] = nullptr;
  return answer;
}

}  // namespace

// Returns as soon as the panel has been asked for; the reply comes later from one of the
// callbacks. The payload is checked first, so a bad request shows no panel.
void file_save(shell::AppHandle& app, std::optional<std::string> body,
               const std::map<std::string, std::string>& headers, Spawn spawn, PageReply reply) {
  if (!body) return reply(std::unexpected(PageError::invalid));
  auto payload = decode_file_payload(name_header(headers), *body);
  if (!payload) return reply(std::unexpected(payload.error()));
  // Shared and not copied, as several closures hold the body until it is written. The payload has
  // its own name string, so moving the body leaves it intact.
  auto shared_body = std::make_shared<const std::string>(std::move(*body));

  shell::FileDialog dialog;
  dialog.title = "Save";
  dialog.filters.push_back(
      {std::string(file_filter_label(payload->kind)), {std::string(file_extension(payload->kind))}});
  dialog.default_name = payload->name;
  dialog.start_folder = downloads_folder();
  dialog.parent = std::string(config::kMainLabel);

  const FileKind kind = payload->kind;
  shell::Dialogs& dialogs = app.dialogs();
  // `dialogs` is held by reference and used again for the question, so it must still exist when
  // the panel answers.
  dialogs.save_file(std::move(dialog), [&dialogs, kind, shared_body, spawn = std::move(spawn),
                                        reply = std::move(reply)](shell::DialogAnswer answer) {
    using Kind = shell::DialogAnswer::Kind;
    if (answer.kind == Kind::no_answer) return reply(std::unexpected(PageError::invalid));
    if (answer.kind == Kind::cancelled) return reply(no_name());
    std::optional<fs::path> chosen =
        answer.kind == Kind::path ? std::optional(answer.path) : file_uri_path(answer.uri);
    if (!chosen) return reply(std::unexpected(PageError::write_failed));

    const fs::path target = save_target(*chosen, kind);
    // Holds copies of everything it needs, because it may run from the answer to the question,
    // after this callback has returned.
    const auto write = [shared_body, kind, target, spawn, reply] {
      spawn([shared_body, kind, target, reply] { write_and_reply(shared_body, kind, target, reply); });
    };
    std::error_code ec;
    // No second question is needed if the name is unchanged or free. symlink_status looks at the
    // name itself, so a link that leads nowhere also counts as taken.
    if (target == *chosen || !fs::exists(fs::symlink_status(target, ec))) return write();

    // The panel asked about the chosen name only: ask again for the name with its extension.
    shell::MessageDialog question;
    question.title = "Save";
    question.text =
        "\u201C" + utf8::lossy_path(target.filename()) + "\u201D already exists. Do you want to replace it?";
    question.kind = shell::MessageKind::warning;
    question.ok_label = "Replace";
    question.cancel_label = "Cancel";
    question.parent = std::string(config::kMainLabel);
    dialogs.message(std::move(question), [write, reply](bool replace) {
      if (!replace) return reply(no_name());
      write();
    });
  });
}

// Checks the payload just as saving does, then takes PDF only.
void file_print(shell::AppHandle& app, std::optional<std::string> body,
                const std::map<std::string, std::string>& headers, PageReply reply) {
  if (!body) return reply(std::unexpected(PageError::invalid));
  auto payload = decode_file_payload(name_header(headers), *body);
  if (!payload) return reply(std::unexpected(payload.error()));
  if (payload->kind != FileKind::pdf) return reply(std::unexpected(PageError::invalid));

  shell::PrintJob job;
  job.parent = std::string(config::kMainLabel);
  // The decoded name always ends in the lower-case extension after a stem that isn't empty, so
  // cutting 4 bytes leaves a title: "plan.pdf" gives "plan".
  job.title = payload->name.substr(0, payload->name.size() - 4);  // without ".pdf"
  // Taken before the body is moved into the job, since its size can't be relied on afterwards.
  const std::size_t bytes = body->size();
  job.pdf = std::move(*body);
  app.dialogs().print_pdf(std::move(job), [bytes, reply = std::move(reply)](shell::PrintOutcome outcome) {
    switch (outcome) {
      case shell::PrintOutcome::opened:
        log::info("print window opened", {log::field("bytes", bytes)});
        // Sent once the print window is open; it doesn't say that anything was printed.
        return reply(shell::Json(nullptr));
      case shell::PrintOutcome::no_window:
        return reply(std::unexpected(PageError::invalid));
      case shell::PrintOutcome::busy:
        return reply(std::unexpected(PageError::print_busy));
      case shell::PrintOutcome::failed:
        return reply(std::unexpected(PageError::print_failed));
    }
  });
}

}  // namespace lv::bridge
