#pragma once
// What the main window's web view may do beyond showing itself: where it may navigate, and
// which pages may use the camera and the microphone.
#include <optional>
#include <string>
#include <string_view>

#include "shell/app_handle.hpp"

namespace lv {

// True for "https" addresses on the web-app host or the API host (port, user part, path, query
// and fragment are not examined).
bool is_service_url(std::string_view url);

// The origin (scheme, host, port) of an address; nothing for an opaque origin (file, data,
// about:blank, an address that does not parse).
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

// Service pages stay in the window; other web and mail addresses go to the desktop's default
// program; everything else is cancelled. True lets the view go there.
bool navigation_handler(shell::AppHandle& app, const std::string& target);

// Camera and microphone only for pages of the web-app origin (judged by the committed address of
// the window's page), every decision logged; other kinds are left to a prompt.
shell::CaptureResponse media_permission_handler(shell::AppHandle& app, std::string_view label,
                                                shell::CaptureKind kind);

}  // namespace lv
