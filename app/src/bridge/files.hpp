#pragma once
// Files handed over by the page: their name and content checks, saving through the Save panel
// and printing PDF documents.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/page_error.hpp"
#include "shell/app_handle.hpp"

namespace lv::bridge {

enum class FileKind { pdf, png, txt };

// "pdf", "png", "txt"
std::string_view file_extension(FileKind kind);
// The Save panel's filter label: "PDF document", "PNG picture", "Text file".
std::string_view file_filter_label(FileKind kind);

struct FilePayload {
  std::string name;  // stem, "." and the kind's extension
  FileKind kind;
  bool operator==(const FilePayload&) const = default;
};

inline constexpr std::size_t kMaxFileBytes = 64u * 1024u * 1024u;
inline constexpr std::size_t kMaxStemChars = 116;
inline constexpr std::string_view kNameHeader = "x-lv-name";

// The file-name header as text; nothing when it is absent or holds a byte other than visible
// ASCII and tab.
std::optional<std::string_view> name_header(const std::map<std::string, std::string>& headers);

// Checks the name (percent-decoded, cleaned, with a known extension) and then the body (size,
// then content). Failures: `invalid` or `too_big`.
std::expected<FilePayload, PageError> decode_file_payload(std::optional<std::string_view> header,
                                                          std::string_view body);

// The path to write for a path chosen in the Save panel: "." and the kind's extension are
// appended when the last component has another extension (letter case aside) or none.
std::filesystem::path save_target(const std::filesystem::path& chosen, FileKind kind);

// Writes the whole file under a new name in the target's folder, flushes it and renames it onto
// the target (through a final symbolic link, onto the file it points at); the new file takes an
// existing file's permission bits, and its owner and group where this user may give them; a new
// one gets 0666 less the umask. On failure the new file is removed and an old file stays as it
// was. Where the folder allows no new file (no right to create one, a read-only folder) an
// existing writable regular file is written in place instead. The error is the system's text.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& target,
                                                       std::string_view bytes);

using Getenv = std::function<std::optional<std::string>(const char*)>;
// The home folder from the user database, or nothing.
using AccountHome = std::function<std::optional<std::string>()>;
// "Downloads" in the home folder: HOME when set and not empty, else the account's home folder;
// nothing when neither is known.
std::optional<std::filesystem::path> downloads_folder(const Getenv& getenv, const AccountHome& account_home);
std::optional<std::filesystem::path> downloads_folder();

// Saves the body where the user chooses: {"name": final name} or {"name": null} when the user
// cancels. The write runs through `spawn`.
void file_save(shell::AppHandle& app, std::optional<std::string> body,
               const std::map<std::string, std::string>& headers, Spawn spawn, PageReply reply);

// Opens the print dialog for a PDF document on the main window: null once it is open.
void file_print(shell::AppHandle& app, std::optional<std::string> body,
                const std::map<std::string, std::string>& headers, PageReply reply);

}  // namespace lv::bridge
