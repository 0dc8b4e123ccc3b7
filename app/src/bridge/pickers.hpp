#pragma once
// The folder and ZIP pickers that begin a bulk import.
#include <filesystem>
#include <optional>
#include <string_view>

#include "bridge/page_error.hpp"
#include "shell/app_handle.hpp"

namespace lv::bridge {

// The local path of a "file:" address (no host or "localhost", percent escapes decoded); nothing
// for any other address, or one whose path is malformed.
std::optional<std::filesystem::path> file_uri_path(std::string_view uri);

// The local path that a dialog gave; nothing for a cancelled dialog or an address that is not a
// local file.
std::optional<std::filesystem::path> picked_path(const shell::DialogAnswer& answer);

// {"path": path as text, "name": last component as text or ""}, or null. Invalid UTF-8 becomes
// U+FFFD.
shell::Json picked_file_json(const std::optional<std::filesystem::path>& path);

void choose_folder(shell::AppHandle& app, PageReply reply);
void choose_zip(shell::AppHandle& app, PageReply reply);

}  // namespace lv::bridge
