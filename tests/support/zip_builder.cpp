/*
 * Builds zip archives in memory with libzip and alters header fields in the finished bytes.
 * ZipBuilder gathers entries, and bytes() writes them into a memory source and reads that back.
 * The altering functions find an entry through find_zip_entry and patch its local header and its
 * central record alike, since a reader may use either. They leave the image's length and the
 * entry's data as they are.
 */
#include "zip_builder.hpp"

#include <zip.h>

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace lv::test {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("zip builder: " + what); }

// Zip numbers are little-endian, so the loop begins with the highest byte: 50 4b 01 02 gives
// 0x02014b50.
std::uint32_t get32(std::string_view s, std::size_t at) {
  if (at + 4 > s.size()) fail("header past the end");
  std::uint32_t v = 0;
  // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and spoil
  // the upper bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
  return v;
}
std::uint16_t get16(std::string_view s, std::size_t at) {
  if (at + 2 > s.size()) fail("header past the end");
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) |
                                    (static_cast<unsigned char>(s[at + 1]) << 8));
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}

// Field offsets shared by local headers (L) and central records (C).
constexpr std::size_t kLocalFlags = 6, kLocalMethod = 8, kLocalCrc = 14, kLocalCompSize = 18, kLocalSize = 22,
                      kLocalName = 30;
// Up to the sizes these are the local offsets plus 2, as a central record has one more two-byte
// version field in front. kCentralName is also the length of the record's fixed part.
constexpr std::size_t kCentralFlags = 8, kCentralMethod = 10, kCentralCrc = 16, kCentralCompSize = 20,
                      kCentralSize = 24, kCentralName = 46;

}  // namespace

// Queues the entry; libzip sees it when bytes() runs, so errors about an entry show up there.
ZipBuilder& ZipBuilder::add(std::string name, std::string data, ZipMethod method) {
  entries_.push_back(Entry{std::move(name), std::move(data), method, false});
  return *this;
}

ZipBuilder& ZipBuilder::add_dir(std::string name) {
  entries_.push_back(Entry{std::move(name), {}, ZipMethod::stored, true});
  return *this;
}

std::string ZipBuilder::bytes() const {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (src == nullptr) fail("no buffer");
  // zip_close and zip_discard give up the archive's reference to src. This extra one keeps the
  // buffer alive for reading back and is released by zip_source_free.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (za == nullptr) {
    zip_source_free(src);
    fail("cannot open buffer");
  }
  for (const Entry& e : entries_) {
    zip_int64_t index;
    if (e.dir) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_CP437);
    } else {
      // The source points into entries_ without copying (the final 0 also means libzip does not
      // free the data). The data is read in zip_close, so the entries must stay unchanged until
      // then.
      zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      index = data == nullptr ? -1 : zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_CP437);
      // zip_file_add takes over the source when it succeeds; after a failure it still belongs to
      // the caller.
      if (index < 0 && data != nullptr) zip_source_free(data);
      const zip_int32_t method = e.method == ZipMethod::stored    ? ZIP_CM_STORE
                                 : e.method == ZipMethod::deflate ? ZIP_CM_DEFLATE
                                                                  : ZIP_CM_BZIP2;
      if (index >= 0 && zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method, 0) != 0)
        index = -1;
    }
    if (index < 0) {
      zip_discard(za);
      zip_source_free(src);
      fail("cannot add " + e.name);
    }
  }
  // Compressing and writing happen here. A failed zip_close leaves the archive open, hence the
  // discard.
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(src);
    fail("cannot write archive");
  }
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(size));
    // A short read ends in the same failure below as a source that cannot be opened.
    if (size > 0 && zip_source_read(src, out.data(), out.size()) != size) out.clear();
    zip_source_close(src);
  }
  zip_source_free(src);
  if (out.empty()) fail("cannot read back the archive");
  return out;
}

std::filesystem::path ZipBuilder::write(const std::filesystem::path& path) const {
  write_bytes(path, bytes());
  return path;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path.string());
}

std::string incompressible_bytes(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  // The same n and seed give the same bytes. The state must not be 0, where xorshift stays for
  // good, so the seed must differ from the constant.
  std::uint32_t x = 2463534242u ^ seed;  // xorshift32
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Goes through the central directory, whose records hold the position of each local header at
// offset 42. The name must match exactly, and of duplicates the first is taken.
ZipEntryOffsets find_zip_entry(std::string_view image, std::string_view name) {
  // End of central directory: signature, then the last 22 bytes (no archive comment here).
  if (image.size() < 22) fail("too short");
  // The last place where the 22-byte record can begin; for 100 bytes that is 78. The search steps
  // back from there one byte at a time.
  std::size_t eocd = image.size() - 22;
  while (get32(image, eocd) != 0x06054b50) {
    if (eocd == 0) fail("no end of central directory");
    --eocd;
  }
  const std::uint16_t count = get16(image, eocd + 10);
  // Offsets are used as counted from the beginning of `image`, so the archive must start there.
  std::size_t at = get32(image, eocd + 16);
  for (std::uint16_t i = 0; i < count; ++i) {
    if (get32(image, at) != 0x02014b50) fail("bad central record");
    const std::uint16_t name_len = get16(image, at + 28);
    const std::uint16_t extra_len = get16(image, at + 30);
    const std::uint16_t comment_len = get16(image, at + 32);
    if (image.substr(at + kCentralName, name_len) == name) return ZipEntryOffsets{get32(image, at + 42), at};
    // A 5-byte name with 24 extra bytes and no comment moves on by 46 + 5 + 24 = 75.
    at += kCentralName + name_len + extra_len + comment_len;
  }
  fail("no entry " + std::string(name));
}

void zip_flip_crc(std::string& image, std::string_view name) {
  const auto e = find_zip_entry(image, name);
  // Inverting all bits is sure to give a different value, and doing it twice restores the old one.
  put32(image, e.local + kLocalCrc, get32(image, e.local + kLocalCrc) ^ 0xffffffffu);
  put32(image, e.central + kCentralCrc, get32(image, e.central + kCentralCrc) ^ 0xffffffffu);
}

// A size given as nullopt keeps its field, so either one can be made wrong alone.
void zip_set_sizes(std::string& image, std::string_view name, std::optional<std::uint32_t> size,
                   std::optional<std::uint32_t> compressed_size) {
  const auto e = find_zip_entry(image, name);
  if (size) {
    put32(image, e.local + kLocalSize, *size);
    put32(image, e.central + kCentralSize, *size);
  }
  if (compressed_size) {
    put32(image, e.local + kLocalCompSize, *compressed_size);
    put32(image, e.central + kCentralCompSize, *compressed_size);
  }
}

void zip_set_encrypted(std::string& image, std::string_view name) {
  const auto e = find_zip_entry(image, name);
  // Bit 0 marks the entry as encrypted; the other flags are kept and the data is not encrypted.
  put16(image, e.local + kLocalFlags, static_cast<std::uint16_t>(get16(image, e.local + kLocalFlags) | 1u));
  put16(image, e.central + kCentralFlags,
        static_cast<std::uint16_t>(get16(image, e.central + kCentralFlags) | 1u));
}

// The data is not compressed anew, and `method` may be a number that no zip library knows.
void zip_set_method(std::string& image, std::string_view name, std::uint16_t method) {
  const auto e = find_zip_entry(image, name);
  put16(image, e.local + kLocalMethod, method);
  put16(image, e.central + kCentralMethod, method);
}

void zip_rename(std::string& image, std::string_view name, std::string_view new_name) {
  // An equal length keeps the name lengths and later offsets right; a longer name would overwrite
  // the bytes behind it.
  if (new_name.size() != name.size()) fail("a new name must have the old name's length");
  const auto e = find_zip_entry(image, name);
  std::memcpy(image.data() + e.local + kLocalName, new_name.data(), new_name.size());
  std::memcpy(image.data() + e.central + kCentralName, new_name.data(), new_name.size());
}

}  // namespace lv::test
