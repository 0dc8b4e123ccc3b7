/*
 * Judges addresses by their parsed parts, never by text prefixes. Navigation asks is_service_url,
 * which looks at scheme and host; device access compares whole origins and so is stricter. A page
 * at port 8443 of the web-app host may be shown, for instance, but gets no camera.
 */
#include "program/policies.hpp"

#include "base/config.hpp"
#include "base/logging.hpp"
#include "shell/acl.hpp"

namespace lv {

bool is_service_url(std::string_view url) {
  const auto u = acl::parse_url(url);
  return u && u->scheme == "https" && !u->host.empty() &&
         (u->host == config::web_app_host() || u->host == config::api_host());
}

std::optional<Origin> origin_of(std::string_view url) {
  auto u = acl::parse_url(url);
  if (!u) return std::nullopt;
  // A blob address carries the origin of the address inside it.
  if (u->scheme == "blob") return origin_of(url.substr(5));
  const std::string_view default_port = u->scheme == "https" ? "443" : u->scheme == "http" ? "80" : "";
  if (default_port.empty() || u->host.empty()) return std::nullopt;
  if (u->port.empty()) u->port = std::string(default_port);
  return Origin{u->scheme, u->host, u->port};
}

bool navigation_handler(shell::AppHandle& app, const std::string& target) {
  // Must come first: service addresses are https too and would otherwise be sent to the desktop's
  // program.
  if (is_service_url(target)) return true;
  const auto u = acl::parse_url(target);
  if (u && (u->scheme == "http" || u->scheme == "https" || u->scheme == "mailto"))
    app.opener().open_url(target);
  return false;
}

shell::CaptureResponse media_permission_handler(shell::AppHandle& app, std::string_view label,
                                                shell::CaptureKind kind) {
  using shell::CaptureKind;
  using shell::CaptureResponse;
  if (kind != CaptureKind::microphone && kind != CaptureKind::camera) return CaptureResponse::prompt;
  const auto shown = app.current_url(label);
  const auto page = shown ? origin_of(*shown) : std::nullopt;
  const auto allowed = origin_of(config::web_app_origin());
  // Both origins must exist before they are compared, so a missing window or an opaque page ends
  // in deny.
  const auto response = page && allowed && *page == *allowed ? CaptureResponse::allow : CaptureResponse::deny;
  log::info("device permission asked",
            {log::field("kind", kind == CaptureKind::camera ? "camera" : "microphone"),
             log::field("response", response == CaptureResponse::allow ? "allow" : "deny")});
  return response;
}

}  // namespace lv
