#pragma once
// ZIP archives for tests: written with libzip in memory, then, where a test needs a broken or
// hostile archive, patched byte by byte (CRC, declared sizes, encryption flag, names).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lv::test {

enum class ZipMethod { stored, deflate, bzip2 };

class ZipBuilder {
 public:
  // A file entry. `name` is stored byte for byte (no UTF-8 flag is set for it), so a test can
  // give code page 437 bytes, "../" or "C:\" as it pleases.
  ZipBuilder& add(std::string name, std::string data, ZipMethod method = ZipMethod::deflate);
  // A folder entry; `name` should end with "/".
  ZipBuilder& add_dir(std::string name);

  // The archive's bytes.
  std::string bytes() const;
  // Writes the archive to `path` (creating parent folders) and returns `path`.
  std::filesystem::path write(const std::filesystem::path& path) const;

 private:
  struct Entry {
    std::string name;
    std::string data;
    ZipMethod method;
    bool dir;
  };
  std::vector<Entry> entries_;
};

// Where one entry's headers lie inside an archive image.
struct ZipEntryOffsets {
  std::size_t local = 0;    // the local file header
  std::size_t central = 0;  // the central directory record
};

// The headers of the entry whose stored name is `name`; throws when there is none.
ZipEntryOffsets find_zip_entry(std::string_view image, std::string_view name);

// Patches of an archive image; each changes the local header and the central record of the
// entry named `name` alike, and throws when there is no such entry.
void zip_flip_crc(std::string& image, std::string_view name);  // CRC-32 no longer matches
void zip_set_sizes(std::string& image, std::string_view name, std::optional<std::uint32_t> size,
                   std::optional<std::uint32_t> compressed_size = std::nullopt);  // declared sizes
void zip_set_encrypted(std::string& image, std::string_view name);                // general-purpose bit 0
void zip_set_method(std::string& image, std::string_view name, std::uint16_t method);   // compression method
void zip_rename(std::string& image, std::string_view name, std::string_view new_name);  // same length only

// `n` pseudo-random bytes (the same for the same seed), which deflate hardly shrinks: a member
// made of them stays below any expansion limit.
std::string incompressible_bytes(std::size_t n, std::uint32_t seed = 0);

// A file of `path` with the given bytes, parent folders created.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace lv::test
