/*
 * Turns the text of an update manifest into the release to offer, or into the reason why there is
 * none. Reading goes from the outside in: size, JSON, the two top-level fields, the version, and
 * only for a newer version the entry of the asked platform. The signature is parsed here but not
 * checked against a key or a package; `verify` does that.
 */
#include "update/manifest.hpp"

#include <tuple>

#include "util/base64.hpp"
#include "util/json_strict.hpp"

namespace lv::update {

std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

bool is_newer(const config::SemVer& candidate, const config::SemVer& current) {
  return std::tie(candidate.major, candidate.minor, candidate.patch) >
         std::tie(current.major, current.minor, current.patch);
}

namespace {

struct Entry {
  std::string url;
  std::uint64_t size = 0;
  std::string signature;
};

std::optional<json::Error> read_value(const json::Value& v, Entry& out) {
  json::Fields f(v, {"url", "size", "signature"}, false);
  f.req("url", out.url);
  f.req("size", out.size);
  f.req("signature", out.signature);
  return f.finish();
}

std::unexpected<std::string> malformed(const std::string& why) {
  return std::unexpected("the update manifest is malformed: " + why);
}

}  // namespace

std::expected<std::optional<Release>, std::string> read_manifest(std::string_view text,
                                                                 std::string_view platform,
                                                                 const config::SemVer& current) {
  // Comes before parsing, so text over 65536 bytes costs no parser work.
  if (text.size() > kManifestMaxBytes) return malformed("it is too large");
  auto doc = json::parse_strict(text);
  if (!doc) return malformed(doc.error().to_string());
  std::string version;
  const json::Value* platforms = nullptr;
  {
    const json::Object* top = doc->object();
    if (top == nullptr) return malformed("it is not an object");
    const json::Value* version_value = nullptr;
    for (const auto& [key, value] : *top) {
      // A slot that is still null marks a key not seen before, which is how a repeated key is
      // caught. The slots point into `doc`, so `doc` has to live until the entry is read.
      const json::Value** slot = key == "version"     ? &version_value
                                 : key == "platforms" ? &platforms
                                                      : nullptr;
      if (slot == nullptr) continue;
      if (*slot != nullptr)
        return malformed(json::error_at(value, "duplicate field `" + key + "`").to_string());
      *slot = &value;
    }
    if (version_value == nullptr) return malformed("missing field `version`");
    if (platforms == nullptr) return malformed("missing field `platforms`");
    if (auto e = json::read_value(*version_value, version)) return malformed(e->to_string());
  }
  auto semver = config::parse_version(version);
  if (!semver) return malformed(semver.error());
  // An older or equal version ends the reading here, so its platform map may lack this platform
  // without causing an error.
  if (!is_newer(*semver, current)) return std::nullopt;

  const json::Object* list = platforms->object();
  if (list == nullptr) return malformed(json::error_at(*platforms, "`platforms` is not a map").to_string());
  const json::Value* mine = nullptr;
  for (const auto& [key, value] : *list) {
    if (key != platform) continue;
    if (mine != nullptr) return malformed(json::error_at(value, "duplicate field `" + key + "`").to_string());
    mine = &value;
  }
  Release release;
  release.version = version;
  release.semver = *semver;
  if (mine == nullptr)
    return std::unexpected("the update manifest has no package for " + std::string(platform));
  Entry entry;
  if (auto e = read_value(*mine, entry)) return malformed(e->to_string());
  if (!entry.url.starts_with("https://")) return malformed("the package address is not https");
  if (entry.size == 0 || entry.size > kPackageMaxBytes) return malformed("the package size is out of range");
  // The field wraps a whole signature file in base64: it is decoded once here, and
  // `parse_signature` then decodes the lines inside. The view passed on points into `sig_text`;
  // the parsed result keeps copies.
  const auto sig_text = base64::decode(entry.signature);
  if (!sig_text) return malformed("the signature is not base64");
  auto sig =
      parse_signature(std::string_view(reinterpret_cast<const char*>(sig_text->data()), sig_text->size()));
  if (!sig) return malformed(sig.error());
  release.url = std::move(entry.url);
  release.size = entry.size;
  release.signature = std::move(*sig);
  return std::optional<Release>(std::move(release));
}

}  // namespace lv::update
