#include "zip.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <system_error>

#include "names.hpp"
#include "util/fd_io.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace lv {

namespace fs = std::filesystem;

namespace {

// Code page 437, bytes 0x80 to 0xFF; the lower half is ASCII.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string last_piece(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

struct ArchiveCloser {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveCloser>;
using EntryPtr = std::unique_ptr<zip_file_t, EntryCloser>;

// What one outer read shares with the archives nested in it.
struct ZipRead {
  SkipMap& skipped;
  std::vector<ZipMember>& members;
  fs::path extract_dir;
  const std::atomic<bool>* stop = nullptr;
  // The lower-cased disk paths written so far: a second entry that maps to one of them is not
  // written over the first, also where the volume ignores case.
  std::set<std::string> written;
  std::vector<char> buffer = std::vector<char>(256 * 1024);

  bool stopped() const { return stop != nullptr && stop->load(); }
};

// Copies the entry's bytes into the file; reads at most one byte past the declared size, so an
// entry that expands beyond what it declares stops there. True when exactly `declared` bytes
// came and the stream ended cleanly (CRC checked).
bool copy_entry(zip_file_t* entry, int fd, std::uint64_t declared, std::vector<char>& buffer,
                const std::atomic<bool>* stop) {
  const std::uint64_t limit = declared + 1;
  std::uint64_t copied = 0;
  while (copied < limit) {
    if (stop != nullptr && stop->load()) return false;
    const auto want = std::min<std::uint64_t>(buffer.size(), limit - copied);
    const zip_int64_t n = zip_fread(entry, buffer.data(), want);
    if (n < 0) return false;
    if (n == 0) break;
    if (!write_fully(fd, buffer.data(), static_cast<std::size_t>(n))) return false;
    copied += static_cast<std::uint64_t>(n);
  }
  return copied == declared;
}

// Creates `target` and fills it from the entry; a file left incomplete is removed.
bool extract_entry(zip_file_t* entry, const fs::path& target, std::uint64_t declared,
                   std::vector<char>& buffer, const std::atomic<bool>* stop) {
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;  // nothing of ours there to remove
  bool ok = copy_entry(entry, fd, declared, buffer, stop);
  if (::close(fd) != 0) ok = false;
  if (!ok) ::unlink(target.c_str());
  return ok;
}

// The indexes of the central directory's records whose stored name holds a NUL byte, read from
// the archive open at `fd` at offsets of its own (the descriptor's offset is left as it is).
std::vector<std::uint64_t> names_with_nul(int fd) {
  std::vector<std::uint64_t> out;
  const auto read_at = [fd](std::uint64_t offset, std::size_t n, std::string& into) {
    into.resize(n);
    std::size_t have = 0;
    while (have < n) {
      const ssize_t got = ::pread(fd, into.data() + have, n - have, static_cast<off_t>(offset + have));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      have += static_cast<std::size_t>(got);
    }
    return true;
  };
  const auto u16 = [](const std::string& b, std::size_t at) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(b[at])) |
           static_cast<std::uint64_t>(static_cast<unsigned char>(b[at + 1])) << 8;
  };
  const auto u32 = [&](const std::string& b, std::size_t at) { return u16(b, at) | u16(b, at + 2) << 16; };
  const auto u64 = [&](const std::string& b, std::size_t at) { return u32(b, at) | u32(b, at + 4) << 32; };

  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return out;
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  // The end record lies within the last 22 + 65535 bytes (its comment is at most that long).
  const std::uint64_t tail_len = std::min<std::uint64_t>(file_size, 22 + 65535);
  std::string tail;
  if (!read_at(file_size - tail_len, static_cast<std::size_t>(tail_len), tail)) return out;
  std::size_t eocd = std::string::npos;
  for (std::size_t at = tail.size() - 22 + 1; at-- > 0;)
    if (tail.compare(at, 4, "PK\x05\x06") == 0) {
      eocd = at;
      break;
    }
  if (eocd == std::string::npos) return out;
  std::uint64_t count = u16(tail, eocd + 10);
  std::uint64_t cd_size = u32(tail, eocd + 12);
  std::uint64_t cd_offset = u32(tail, eocd + 16);
  // ZIP64: the locator stands just before the end record and points at the larger record.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
      tail.compare(eocd - 20, 4, "PK\x06\x07") == 0) {
    std::string z;
    if (!read_at(u64(tail, eocd - 20 + 8), 56, z) || z.compare(0, 4, "PK\x06\x06") != 0) return out;
    count = u64(z, 32);
    cd_size = u64(z, 40);
    cd_offset = u64(z, 48);
  }
  if (cd_offset > file_size || cd_size > file_size - cd_offset) return out;
  std::string cd;
  if (!read_at(cd_offset, static_cast<std::size_t>(cd_size), cd)) return out;
  std::size_t at = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || cd.compare(at, 4, "PK\x01\x02") != 0) break;
    const std::size_t name_len = u16(cd, at + 28);
    const std::size_t record = 46 + name_len + u16(cd, at + 30) + u16(cd, at + 32);
    if (at + 46 + name_len > cd.size()) break;
    if (std::string_view(cd).substr(at + 46, name_len).find('\0') != std::string_view::npos) out.push_back(i);
    at += record;
  }
  return out;
}

bool is_password_refusal(int code) {
  return code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD || code == ZIP_ER_ENCRNOTSUPP;
}

// The archive open at `fd` (-1: it could not be opened), read through a descriptor of its own.
void read_archive(ZipRead& read, int fd, const std::string& disk_prefix, const std::string& display_prefix,
                  unsigned depth) {
  if (depth > kMaxZipDepth) {
    count_skip(read.skipped, skip::deep_zip);
    return;
  }
  const std::vector<std::uint64_t> nul_names = fd >= 0 ? names_with_nul(fd) : std::vector<std::uint64_t>{};
  // libzip reads through a descriptor of its own, from the offset it shares with `fd`.
  UniqueFd own(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  int open_error = 0;
  ArchivePtr za(own && ::lseek(own.get(), 0, SEEK_SET) == 0 ? zip_fdopen(own.get(), 0, &open_error)
                                                            : nullptr);
  if (!za) {
    count_skip(read.skipped, skip::damaged_zip);
    return;
  }
  own.release();  // the archive's now
  const zip_int64_t entries = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < entries; ++i) {
    if (read.stopped()) return;
    const auto index = static_cast<zip_uint64_t>(i);
    if (std::binary_search(nul_names.begin(), nul_names.end(), index)) {
      count_skip(read.skipped, skip::damaged_zip);
      continue;
    }
    EntryPtr entry(zip_fopen_index(za.get(), index, 0));
    if (!entry) {
      const int code = zip_error_code_zip(zip_get_error(za.get()));
      zip_error_clear(za.get());
      if (is_password_refusal(code)) {
        count_skip(read.skipped, skip::protected_zip);
        return;  // the rest of this archive is not read
      }
      count_skip(read.skipped, skip::damaged_zip);
      continue;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    const char* raw = zip_get_name(za.get(), index, ZIP_FL_ENC_RAW);
    if (raw == nullptr || zip_stat_index(za.get(), index, 0, &st) != 0 ||
        (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
      count_skip(read.skipped, skip::damaged_zip);
      continue;
    }
    const std::string_view raw_name(raw);
    if (!raw_name.empty() && is_separator(raw_name.back())) continue;  // a folder entry
    if (st.encryption_method != ZIP_EM_NONE) {
      count_skip(read.skipped, skip::protected_zip);
      continue;
    }
    const auto name = safe_zip_name(zip_name_text(raw_name));
    if (!name || name->empty()) {
      count_skip(read.skipped, skip::damaged_zip);
      continue;
    }
    std::string display_rel = display_prefix + *name;
    if (is_system_path(display_rel)) {
      count_skip(read.skipped, skip::system);
      continue;
    }
    if (zip_member_too_large(st.size, st.comp_size)) {
      count_skip(read.skipped, skip::too_large);
      continue;
    }
    std::string disk_rel = disk_prefix + *name;
    std::string key = utf8::to_lower(disk_rel);
    if (read.written.contains(key)) {
      count_skip(read.skipped, skip::same_name);
      continue;
    }
    const fs::path target = read.extract_dir / disk_rel;
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec || !extract_entry(entry.get(), target, st.size, read.buffer, read.stop)) {
      if (read.stopped()) return;
      count_skip(read.skipped, skip::damaged_zip);
      continue;
    }
    entry.reset();
    read.written.insert(std::move(key));
    if (is_zip_name(last_piece(*name))) {
      const UniqueFd nested(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
      read_archive(read, nested.get(), disk_rel + ".d/", display_rel + "/", depth + 1);
    } else {
      read.members.push_back(ZipMember{std::move(disk_rel), std::move(display_rel), st.size});
    }
  }
}

}  // namespace

fs::path zip_extract_dir(const fs::path& base, const fs::path& archive) {
  // The path's own bytes: for a UTF-8 path they are its text, and two paths that differ only in
  // bytes that are not UTF-8 keep folders of their own instead of sharing one.
  return base / sha256_hex(archive.native());
}

void scan_zip(int archive_fd, const fs::path& extract_dir, std::string_view disk_prefix,
              std::string_view display_prefix, unsigned depth, SkipMap& skipped,
              std::vector<ZipMember>& members, const std::atomic<bool>* stop) {
  ZipRead read{skipped, members, extract_dir, stop, {}};
  read_archive(read, archive_fd, std::string(disk_prefix), std::string(display_prefix), depth);
}

void scan_zip(const fs::path& archive, const fs::path& extract_dir, std::string_view disk_prefix,
              std::string_view display_prefix, unsigned depth, SkipMap& skipped,
              std::vector<ZipMember>& members, const std::atomic<bool>* stop) {
  const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  scan_zip(fd.get(), extract_dir, disk_prefix, display_prefix, depth, skipped, members, stop);
}

std::vector<std::uint64_t> zip_names_with_nul(const fs::path& archive) {
  const UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  return fd ? names_with_nul(fd.get()) : std::vector<std::uint64_t>{};
}

bool is_system_path(std::string_view rel_path) {
  static constexpr std::string_view kFolders[] = {"__MACOSX", ".Trashes", ".fseventsd", ".Spotlight-V100",
                                                  ".TemporaryItems"};
  static constexpr std::string_view kFiles[] = {".DS_Store", "Thumbs.db", "ehthumbs.db", "desktop.ini"};
  std::string_view last;
  std::size_t start = 0;
  while (start <= rel_path.size()) {
    auto end = rel_path.find('/', start);
    if (end == std::string_view::npos) end = rel_path.size();
    const auto piece = rel_path.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    for (auto folder : kFolders)
      if (ascii::iequals(piece, folder)) return true;
    last = piece;
  }
  if (last.empty()) return false;
  for (auto file : kFiles)
    if (ascii::iequals(last, file)) return true;
  return last.size() >= 2 && last.starts_with("._");
}

std::optional<std::string> safe_zip_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start < name.size()) {
    auto end = std::find_if(name.begin() + static_cast<std::ptrdiff_t>(start), name.end(), is_separator);
    auto piece = name.substr(start, static_cast<std::size_t>(end - name.begin()) - start);
    start += piece.size() + 1;
    // A drive such as "C:" is dropped in front of the name and refused after a component.
    while (piece.size() >= 2 && ascii::is_alpha(piece[0]) && piece[1] == ':') {
      if (!kept.empty()) return std::nullopt;
      piece.remove_prefix(2);
    }
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(piece);
  }
  std::string out;
  for (auto piece : kept) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

std::string zip_name_text(std::string_view raw) {
  if (utf8::is_valid(raw)) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    utf8::append(out, b < 0x80 ? char32_t{b} : char32_t{kCp437High[b - 0x80]});
  }
  return out;
}

bool zip_member_too_large(std::uint64_t size, std::uint64_t compressed_size) {
  if (size > kMaxFileBytes) return true;
  return size / (compressed_size == 0 ? 1 : compressed_size) > kMaxZipRatio;
}

}  // namespace lv
