#pragma once
// The folder and ZIP pickers that begin a bulk import.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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

// The exact bytes of every path the pickers handed to the page, kept while the program runs. The
// page is given a path as text, bytes that are not UTF-8 replaced, and asks for a scan with that
// text: its bytes are found here, so that the path picked is the one read (not one that cannot be
// found, nor another whose name reads the same).
class PickedPaths {
 public:
  // Keeps `path` under `text`, what the page is given of it; a later pick of the same text takes
  // its place.
  void keep(std::string text, const std::filesystem::path& path);
  // The bytes of the picked path that reads as `text`; `text` itself when none does.
  std::string bytes_for(const std::string& text) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> by_text_;  // guarded by mutex_
};

// The pickers: a path handed to the page is kept in `picked`.
void choose_folder(shell::AppHandle& app, std::shared_ptr<PickedPaths> picked, PageReply reply);
void choose_zip(shell::AppHandle& app, std::shared_ptr<PickedPaths> picked, PageReply reply);

}  // namespace lv::bridge
