#pragma once
// The commands that serve the page itself: program information, the token and API base, pages
// opened in the browser and the log folder.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api.hpp"
#include "bridge/page_error.hpp"
#include "shell/services.hpp"

namespace lv::bridge {

// {"version", "platform", "channel", "logDir"}; the folder as text, invalid UTF-8 replaced.
shell::Json app_info_json(const std::filesystem::path& log_dir);

// Exactly 47 bytes of A-Z a-z 0-9 "-" "_", beginning with the prefix.
bool token_acceptable(std::string_view token, std::string_view prefix);

// The API base to store ("https://", the web-app or API host in any letter case, an optional
// port and an optional plain path; trailing "/" removed), or nothing when the text is not such an
// address. Besides the text's own form, libcurl's reading of it must name the same host and no
// user, so that the token can only ever go to the service.
std::optional<std::string> api_base_to_store(std::string_view api_base, std::string_view web_app_host,
                                             std::string_view api_host);

// The address that a browser on `origin` ("https://host") resolves a link to `path` to, when it
// is a page below "/gatheries/" of that origin; nothing otherwise.
std::optional<std::string> browser_address(std::string_view path, std::string_view origin);

// Stores the token and the base when both are acceptable; `invalid` otherwise, storing nothing.
std::expected<void, PageError> set_token(const ApiClient& client, std::string_view token,
                                         std::string_view api_base);

std::expected<void, PageError> open_in_browser(shell::Opener& opener, std::string_view path);

// Creates the folder (a failure is ignored) and opens it by its path as it is.
std::expected<void, PageError> open_log_folder(shell::Opener& opener, const std::filesystem::path& dir);

}  // namespace lv::bridge
