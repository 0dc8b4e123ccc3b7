#pragma once
// The update manifest: a small JSON document naming the newest version and, for each platform
// and processor, where its package lies, its size and its minisign signature:
//
//   {"version": "1.2.0",
//    "platforms": {"linux-x86_64": {"url": "https://.../loomvault-1.2.0.tar.gz",
//                                   "size": 1234567,
//                                   "signature": "<standard base64 of the .minisig file>"}}}
//
// Keys that are not declared are ignored; a declared key given twice is an error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/config.hpp"
#include "update/minisign.hpp"

namespace lv::update {

// The largest manifest read, and the largest package accepted whatever a manifest announces.
inline constexpr std::size_t kManifestMaxBytes = 64 * 1024;
inline constexpr std::uint64_t kPackageMaxBytes = 512ull * 1024 * 1024;

// "linux-" and the processor this program was built for ("x86_64", "aarch64", ...).
std::string platform_key();

struct Release {
  std::string version;  // as written in the manifest
  config::SemVer semver;
  std::string url;
  std::uint64_t size = 0;
  MinisignSignature signature;
};

// The release of `platform` that the manifest announces when its version is strictly greater
// than `current`, nothing when it is not; an error names what is wrong.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                 std::string_view platform,
                                                                 const config::SemVer& current);

// True when `candidate` is strictly greater than `current`.
bool is_newer(const config::SemVer& candidate, const config::SemVer& current);

}  // namespace lv::update
