#pragma once
// How the program reads and makes names: extensions, file-type groups, ZIP names, the ASCII stem
// of a file written to a drive, and volume labels.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "data.hpp"

namespace lv {

// The extension after the last ".", ASCII lower-cased; empty when there is no dot, the only
// dot is the first byte, or the name ends with the dot.
std::string extension_lower(std::string_view file_name);

// The group of an extension (any case), or nullopt.
std::optional<FormatGroup> format_group_of(std::string_view extension);

// The extension is zip or zipx (ASCII case ignored).
bool is_zip_name(std::string_view file_name);

// The path is a regular file (links followed) whose last component is a ZIP name.
bool is_zip_file(const std::filesystem::path& path);

// A non-empty ASCII stem made of A-Z a-z 0-9 space - _; "design" when nothing usable remains.
std::string safe_stem(std::string_view stem, std::size_t max_chars);

// The first n characters (whole UTF-8 characters).
std::string take_chars(std::string_view text, std::size_t n);

// The volume label for drive set-up: A-Z 0-9 - _ (space as _), at most max_chars characters.
std::string sanitize_volume_label(std::optional<std::string_view> requested, std::size_t max_chars,
                                  std::string_view default_label);

}  // namespace lv
