/*
 * Checks the name functions through tables of input, limit and expected result. The rows sit on
 * the edges of the rules: dots at either end of a name, limits of zero, and text that folds to
 * nothing. `IsZipFile` needs real directory entries, so it builds them in a temporary directory
 * first.
 */
#include "names.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.hpp"

namespace lv {
namespace {

TEST(Names, ExtensionLower) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Design.PES", "pes"}, {"archive.tar.GZ", "gz"},
      {".zip", ""},          {"x.ZiPx", "zipx"},
      {"a.b.c", "c"},        {"name.", ""},
      {"a.b.", ""},          {"README", ""},
      {".DS_Store", ""},     {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(extension_lower(in), out) << in;
  EXPECT_FALSE(is_zip_name(".zip"));
  EXPECT_TRUE(is_zip_name("x.ZiPx"));
  EXPECT_TRUE(is_zip_name("Set.Zip"));
  EXPECT_FALSE(is_zip_name("zip"));
}

TEST(Names, FormatGroupOf) {
  // "zip" expects no group: a ZIP is told by `is_zip_name`, not by the format lists.
  const std::pair<std::string_view, std::optional<FormatGroup>> cases[] = {
      {"PES", FormatGroup::embroidery},
      {"pes", FormatGroup::embroidery},
      {"bmp", FormatGroup::companion},
      {"3MF", FormatGroup::three_d},
      {"csv", FormatGroup::data},
      {"Woff2", FormatGroup::font},
      {"", std::nullopt},
      {"zip", std::nullopt},
      {"psd", std::nullopt},
  };
  for (auto [in, out] : cases) EXPECT_EQ(format_group_of(in), out) << in;
}

TEST(Names, IsZipFile) {
  test::TempDir dir;
  const auto file = dir.write("set.zip", "PK");
  // Has a ZIP name but is a directory, so the regular-file test has to turn it down.
  std::filesystem::create_directory(dir / "folder.zip");
  // The link's own name is matched, while the file type is that of its target.
  std::filesystem::create_symlink(file, dir / "link.ZIP");
  std::filesystem::create_symlink(dir / "missing.zip", dir / "dangling.zip");
  dir.write("notes.txt", "x");
  EXPECT_TRUE(is_zip_file(file));
  EXPECT_TRUE(is_zip_file(dir / "link.ZIP"));
  EXPECT_FALSE(is_zip_file(dir / "folder.zip"));
  EXPECT_FALSE(is_zip_file(dir / "missing.zip"));
  EXPECT_FALSE(is_zip_file(dir / "dangling.zip"));
  EXPECT_FALSE(is_zip_file(dir / "notes.txt"));
  EXPECT_FALSE(is_zip_file("/"));
  EXPECT_FALSE(is_zip_file(dir / "folder.zip" / ".."));
}

struct StemCase {
  std::string_view stem;
  std::size_t limit;
  std::string_view out;
};

TEST(Names, SafeStem) {
  // In the "Œuvre" row, "Œ" has no folding of its own and becomes "_", which is trimmed at the
  // front. The tab, "Ð", "×", "ÿ" and the emoji give the five underscores that stay inside. In "ab
  // cd" with limit 3 the cut leaves "ab ", and the space is dropped after it.
  const StemCase cases[] = {
      {"Café & Co.", 40, "Cafe and Co"},
      {"Rock’n’Roll", 40, "RocknRoll"},
      {"  big   rose  ", 40, "big rose"},
      {"Tulpe (groß)", 40, "Tulpe _gross"},
      {"日本", 40, "design"},
      {"....", 40, "design"},
      {"ab cd", 3, "ab"},
      {"", 40, "design"},
      {"___", 40, "design"},
      {"--", 40, "--"},
      {"a_b", 40, "a_b"},
      {"abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwx", 40, "abcdefghijklmnopqrstuvwxyzabcdefghijklmn"},
      {"abc", 0, "design"},
      {"ÆØÅ æøå Ñ ß", 40, "AEOA aeoa N ss"},
      {"Œuvre\tÐ×ÿ😀x", 40, "uvre_____x"},
      {"x_ y", 2, "x_"},
      {"_lead.trail_", 40, "lead_trail"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_stem(c.stem, c.limit), c.out) << c.stem;
}

TEST(Names, TakeChars) {
  EXPECT_EQ(take_chars("héllo", 2), "hé");
  EXPECT_EQ(take_chars("日本語", 2), "日本");
  EXPECT_EQ(take_chars("abc", 10), "abc");
  EXPECT_EQ(take_chars("abc", 0), "");
}

TEST(Names, SanitizeVolumeLabel) {
  // "Émilie's USB stick" loses "É" and the apostrophe before counting, so the 11 characters kept
  // are "MILIES_USB_".
  const std::tuple<std::optional<std::string_view>, std::size_t, std::string_view> cases[] = {
      {"my drive", 11, "MY_DRIVE"},
      {"Émilie's USB stick", 11, "MILIES_USB_"},
      {"!!!", 11, "LOOMVAULT"},
      {"", 11, "LOOMVAULT"},
      {std::nullopt, 11, "LOOMVAULT"},
      {"ABC", 0, "LOOMVAULT"},
      {"abc-def_ghi jkl", 11, "ABC-DEF_GHI"},
  };
  for (const auto& [in, limit, out] : cases) EXPECT_EQ(sanitize_volume_label(in, limit, "LOOMVAULT"), out);
  // The default comes back unchanged, although its space, small letters and "!" would not survive
  // in a requested label.
  EXPECT_EQ(sanitize_volume_label(std::nullopt, 11, "not valid!"), "not valid!");
}

}  // namespace
}  // namespace lv
