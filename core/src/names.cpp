/*
 * Takes file names apart and builds names that can be written to a drive. The ZIP checks rest on
 * `extension_lower`; `is_zip_file` reaches it only after asking the file system for the type.
 * `safe_stem` passes a stem through fixed steps and has `fold_char` turn it into ASCII first, so
 * that later steps can count and cut bytes as characters. Volume labels take a shorter path that
 * drops what it cannot keep.
 */
#include "names.hpp"

#include <sys/stat.h>

#include "util/text.hpp"

namespace lv {

std::string extension_lower(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  // The last dot decides, so "a.b." gives an empty result rather than "b".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return {};
  return ascii::to_lower(file_name.substr(dot + 1));
}

std::optional<FormatGroup> format_group_of(std::string_view extension) {
  const std::string ext = ascii::to_lower(extension);
  if (ext.empty()) return std::nullopt;
  const ImportFormats& formats = import_formats();
  // `g` is both the index into `lists` and the enum value, so the lists must stand in the order of
  // `FormatGroup`. An extension found in two lists would get the lower group.
  for (std::size_t g = 0; g < kFormatGroupCount; ++g)
    for (const std::string& entry : formats.lists[g])
      if (entry == ext) return static_cast<FormatGroup>(g);
  return std::nullopt;
}

bool is_zip_name(std::string_view file_name) {
  const std::string ext = extension_lower(file_name);
  return ext == "zip" || ext == "zipx";
}

bool is_zip_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The last normal component: a path ending in "/", "." or ".." has none.
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return false;
  return is_zip_name(utf8::lossy_path(name));
}

namespace {

// What one character of a stem becomes on a drive.
void fold_char(char32_t c, std::string& out) {
  // The range test must come before the cast: U+0141 cut to one byte would be 0x41 and pass as
  // "A".
  if ((c < 0x80 && ascii::is_word_char(static_cast<char>(c))) || c == U' ') {
    out += static_cast<char>(c);
    return;
  }
  switch (c) {
    case U'&':
      out += "and";
      return;
    // Apostrophes vanish without a placeholder, so "Rock’n’Roll" stays one word, "RocknRoll".
    case U'\'':
    case U'\u2018':
    case U'\u2019':
      return;
    case U'À':
    case U'Á':
    case U'Â':
    case U'Ã':
    case U'Ä':
    case U'Å':
      out += 'A';
      return;
    case U'Æ':
      out += "AE";
      return;
    case U'Ç':
      out += 'C';
      return;
    case U'È':
    case U'É':
    case U'Ê':
    case U'Ë':
      out += 'E';
      return;
    case U'Ì':
    case U'Í':
    case U'Î':
    case U'Ï':
      out += 'I';
      return;
    case U'Ñ':
      out += 'N';
      return;
    case U'Ò':
    case U'Ó':
    case U'Ô':
    case U'Õ':
    case U'Ö':
    case U'Ø':
      out += 'O';
      return;
    case U'Ù':
    case U'Ú':
    case U'Û':
    case U'Ü':
      out += 'U';
      return;
    case U'ß':
      out += "ss";
      return;
    case U'à':
    case U'á':
    case U'â':
    case U'ã':
    case U'ä':
    case U'å':
      out += 'a';
      return;
    case U'æ':
      out += "ae";
      return;
    case U'ç':
      out += 'c';
      return;
    case U'è':
    case U'é':
    case U'ê':
    case U'ë':
      out += 'e';
      return;
    case U'ì':
    case U'í':
    case U'î':
    case U'ï':
      out += 'i';
      return;
    case U'ñ':
      out += 'n';
      return;
    case U'ò':
    case U'ó':
    case U'ô':
    case U'õ':
    case U'ö':
    case U'ø':
      out += 'o';
      return;
    case U'ù':
    case U'ú':
    case U'û':
    case U'ü':
      out += 'u';
      return;
    default:
      // One "_" per character, whatever its byte length: "日本" becomes "__", which `safe_stem`
      // trims to nothing and replaces with "design".
      out += '_';
      return;
  }
}

bool trim_char(char c) { return c == ' ' || c == '.' || c == '_'; }

}  // namespace

std::string safe_stem(std::string_view stem, std::size_t max_chars) {
  // 1. Fold every character (invalid bytes count as characters of their own and become "_").
  const std::string text = utf8::lossy(stem);
  // Folding can lengthen the text ("&" to "and", "ß" to "ss"), so the length limit has to wait
  // until step 4.
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = utf8::decode(text, pos);
    fold_char(d->code_point, folded);
    pos += d->length;
  }
  // 2. Runs of spaces become one; leading and trailing spaces go.
  std::string joined;
  for (std::size_t pos = 0; pos < folded.size();) {
    const auto start = folded.find_first_not_of(' ', pos);
    if (start == std::string::npos) break;
    auto end = folded.find(' ', start);
    if (end == std::string::npos) end = folded.size();
    // The separator goes in front of the next word, so no space is left at the end: "  big   rose
    // " gives "big rose".
    if (!joined.empty()) joined += ' ';
    joined.append(folded, start, end - start);
    pos = end;
  }
  // 3. Leading and trailing spaces, full stops and underscores go.
  std::size_t b = 0, e = joined.size();
  while (b < e && trim_char(joined[b])) ++b;
  while (e > b && trim_char(joined[e - 1])) --e;
  // 4. Keep at most max_chars characters (all ASCII now), 5. then drop trailing white space.
  std::string out = joined.substr(b, std::min(e - b, max_chars));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  // 6.
  return out.empty() ? std::string("design") : out;
}

std::string take_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t taken = 0; pos < text.size() && taken < n; ++taken) {
    // Steps over one lead byte, then over its continuation bytes (10xxxxxx). For "héllo" and n =
    // 2, `pos` goes 0, 1, 3 and the result is the three bytes of "hé".
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::string(text.substr(0, pos));
}

std::string sanitize_volume_label(std::optional<std::string_view> requested, std::size_t max_chars,
                                  std::string_view default_label) {
  // A limit of zero must leave here, because the loop below appends before it tests the size and
  // would return one character. The default label is returned as given, neither filtered nor
  // shortened.
  if (max_chars == 0 || !requested || requested->empty()) return std::string(default_label);
  std::string out;
  for (char raw : *requested) {
    const char c = ascii::to_upper(raw);
    if (ascii::is_word_char(c)) {
      out += c;
    } else if (c == ' ') {
      out += '_';
    } else {
      continue;  // anything else, multi-byte characters included, is dropped
    }
    if (out.size() >= max_chars) break;
  }
  return out.empty() ? std::string(default_label) : out;
}

}  // namespace lv
