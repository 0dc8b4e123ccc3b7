/*
 * Finds Brotli-packed files in a table, unpacks them and answers a local path with bytes and a
 * content type. A request enters at serve: key_for_path turns the path into a table key,
 * PackedAssets::get finds and unpacks the entry, and content_type_for picks the type from the key
 * finally used. Unpacked bytes are not kept, so each read decodes again. The table holds views, so
 * the bytes behind them must outlive it.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "shell/acl.hpp"

namespace lv::assets {

namespace embedded {
extern const std::string_view splash_index_html_br;
extern const std::string_view splash_logo_png_br;
extern const std::string_view icon_32_rgba;
}  // namespace embedded

std::expected<std::string, std::string> brotli_unpack(std::string_view packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("out of memory");
  std::string out;
  auto next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  std::size_t avail_in = packed.size();
  for (;;) {
    std::uint8_t buf[16384];
    std::uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    // The decoder moves next_in and avail_in forward itself, so only the output buffer is renewed
    // on each round.
    const auto r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Appended before the result is looked at, because the call that reports success may also have
    // delivered the last bytes.
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0) return std::unexpected("bytes after the end of the Brotli stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered at once, so a wish for more means the stream was cut short;
    // empty input ends here too.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::unexpected("truncated Brotli stream");
    return std::unexpected(std::string("corrupt Brotli stream: ") +
                           BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
  }
}

std::optional<std::string> PackedAssets::get(std::string_view key) const {
  for (const auto& [k, packed] : table_) {
    if (k != key) continue;
    // The first matching key decides: if its stream is bad, the search stops with nothing.
    auto unpacked = brotli_unpack(packed);
    if (!unpacked) return std::nullopt;
    return std::move(*unpacked);
  }
  return std::nullopt;
}

const PackedAssets& packed_assets() {
  static const PackedAssets assets(
      {{"/index.html", embedded::splash_index_html_br}, {"/logo.png", embedded::splash_logo_png_br}});
  return assets;
}

std::string key_for_path(std::string_view path) {
  if (path.empty() || path == "/") return std::string(kFallbackKey);
  return path.starts_with('/') ? std::string(path) : "/" + std::string(path);
}

std::string_view content_type_for(std::string_view key) {
  // The last dot counts and case matters: "/a.PNG" gives ".PNG", which matches no case below and
  // ends as plain bytes.
  const auto dot = key.rfind('.');
  const auto ext = dot == std::string_view::npos ? std::string_view{} : key.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".png") return "image/png";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

std::optional<Served> serve(const PackedAssets& assets, std::string_view path) {
  std::string key = key_for_path(path);
  auto body = assets.get(key);
  if (!body) {
    // The key changes along with the body so that the type fits what is sent: "/missing/app.js" is
    // answered as HTML, not as JavaScript.
    key = std::string(kFallbackKey);
    body = assets.get(key);
  }
  if (!body) return std::nullopt;
  return Served{std::move(*body), content_type_for(key)};
}

bool is_local_url(std::string_view url) {
  const auto parsed = acl::parse_url(url);
  return parsed && parsed->scheme == kScheme && parsed->host == "localhost" && parsed->port.empty();
}

std::string_view default_window_icon() { return embedded::icon_32_rgba; }

}  // namespace lv::assets
