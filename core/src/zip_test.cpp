/*
 * Builds small ZIP images in memory, sometimes patches their headers so that they lie, and scans
 * them into a temporary folder to pin down what the scanner keeps, skips and writes. Most scan
 * tests go through one helper and compare up to three results that must agree: the skip counts by
 * reason, the ordered member list and the files really on disk. Small tables before them fix the
 * rules for names, system files, size limits and folder names. Each test works in a temporary
 * folder of its own, so no files are shared between tests.
 */
#include "zip.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.hpp"
#include "zip_builder.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::ZipBuilder;
using test::ZipMethod;

// Every regular file below `dir`, as paths relative to it, sorted.
std::vector<std::string> files_below(const fs::path& dir) {
  std::vector<std::string> out;
  // A scan that extracts nothing may leave no folder at all, and the iterator below throws on a
  // missing one, so that case counts as no files.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).generic_string());
  // Directory iteration has no fixed order; sorting by bytes lets tests compare whole lists, with
  // upper case before lower case and non-ASCII names last.
  std::sort(out.begin(), out.end());
  return out;
}

// Bytes that deflate cannot shrink keep a member far from the expansion limit. The same length
// must give the same bytes on each call, because a test compares an extracted file with a second
// call.
std::string noise(std::size_t n) { return test::incompressible_bytes(n); }

// The two outputs of one scan: how often each skip reason occurred, and the members kept, in
// archive order.
struct ZipScan {
  SkipMap skipped;
  std::vector<ZipMember> members;
};

// Each call starts with empty results, so the counts a test sees come from this scan alone, even
// when the folder already holds files from an earlier one.
ZipScan run_scan_zip(const fs::path& archive, const fs::path& extract_dir) {
  ZipScan s;
  scan_zip(archive, extract_dir, "", "", 0, s.skipped, s.members);
  return s;
}

TEST(SafeZipName, Table) {
  struct Case {
    std::string name;
    // No value means the name is refused. That differs from an empty string, which "a/.." gives:
    // it climbs back to the root but not above it.
    std::optional<std::string> safe;
  };
  // Backslashes count as separators, and leading slashes and drive prefixes are dropped,
  // repeatedly if need be: "C:D:x.pes" becomes "x.pes". Climbing is judged after that, so
  // "C:/../x.pes" is refused. A drive prefix in a later component is refused, not stripped. The
  // explicit length 14 keeps the NUL byte and the text behind it in the string.
  const Case cases[] = {
      {"a.pes", "a.pes"},
      {"/abs/a.pes", "abs/a.pes"},
      {"C:\\Designs\\a.pes", "Designs/a.pes"},
      {"a/../b.pes", "b.pes"},
      {"a\\b.pes", "a/b.pes"},
      {"./a//./b.pes", "a/b.pes"},
      {"\\\\server\\share\\a.pes", "server/share/a.pes"},
      {"C:D:x.pes", "x.pes"},
      {"C:/../x.pes", std::nullopt},
      {"../a.pes", std::nullopt},
      {"a/../../b.pes", std::nullopt},
      {"a/C:b.pes", std::nullopt},
      {std::string("a\0/../../b.pes", 14), std::nullopt},
      {"...", "..."},
      {"a/..", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_zip_name(c.name), c.safe) << c.name;
}

TEST(IsSystemPath, Table) {
  // Matching ignores case and works on whole path components. A system folder marks what lies
  // below it at any depth, whereas "desktop.ini" counts only as the last component, so
  // "desktop.ini/rose.pes" is an ordinary file. Paths without any component, such as "//", are not
  // system paths.
  const std::pair<std::string_view, bool> cases[] = {
      {"__MACOSX/._rose.pes", true},
      {"a/__macosx/b.pes", true},
      {".DS_Store", true},
      {"x/THUMBS.DB", true},
      {"._a", true},
      {"._", true},
      {"_.a", false},
      {".Trashes/a.pes", true},
      {"a/.fseventsd/x", true},
      {"a/.Spotlight-V100", true},
      {".TemporaryItems/x", true},
      {"desktop.ini", true},
      {"ehthumbs.db", true},
      {".localized", false},
      {".apdisk", false},
      {"System Volume Information/x", false},
      {"", false},
      {"//", false},
      {"rose.pes", false},
      {"desktop.ini/rose.pes", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(is_system_path(path), expected) << path;
}

TEST(ZipNameText, Utf8KeptElseCodePage437) {
  EXPECT_EQ(zip_name_text("gr\xC3\xBC\xC3\x9F.pes"), "gr\xC3\xBC\xC3\x9F.pes");
  // A lone 0x81 is a UTF-8 continuation byte with nothing before it, so the name is not valid
  // UTF-8 and its bytes are read as code page 437 instead.
  EXPECT_EQ(zip_name_text("\x81.pes"), "\xC3\xBC.pes");      // ü
  EXPECT_EQ(zip_name_text("\xE1\xFF"), "\xC3\x9F\xC2\xA0");  // ß, no-break space
  EXPECT_EQ(zip_name_text("\xB0x"), "\xE2\x96\x91x");        // ░
}

TEST(ZipMemberTooLarge, Table) {
  struct Case {
    std::uint64_t size, compressed;
    bool too_large;
  };
  // The ratio is rounded down before it is compared with 200: 401/2 gives 200 and passes, 402/2
  // gives 201 and does not. A compressed size of 0 is treated like 1, which avoids a division by
  // zero and still refuses 201 bytes out of nothing. Apart from the ratio, a size of exactly
  // kMaxFileBytes is the last one allowed.
  const Case cases[] = {
      {200, 1, false},
      {201, 1, true},
      {401, 2, false},
      {402, 2, true},
      {200, 0, false},
      {201, 0, true},
      {0, 0, false},
      {kMaxFileBytes, kMaxFileBytes, false},
      {kMaxFileBytes + 1, kMaxFileBytes, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zip_member_too_large(c.size, c.compressed), c.too_large) << c.size << "/" << c.compressed;
}

TEST(ZipExtractDir, HashOfThePathText) {
  // SHA-256 of "abc".
  EXPECT_EQ(zip_extract_dir("/w", "abc"),
            fs::path("/w/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_NE(zip_extract_dir("/w", "/a/x.zip"), zip_extract_dir("/w", "/a/y.zip"));
  // Names that differ only in bytes that are not UTF-8 keep folders of their own.
  EXPECT_NE(zip_extract_dir("/w", "/a/\xFF.zip"), zip_extract_dir("/w", "/a/\xFE.zip"));
  // The second name holds U+FFFD, the character that usually replaces invalid bytes. If the path
  // were converted to clean UTF-8 before hashing, both archives would share one folder.
  EXPECT_NE(zip_extract_dir("/w", "/a/\xFF.zip"), zip_extract_dir("/w", "/a/\xEF\xBF\xBD.zip"));
}

TEST(ScanZip, ExtractsMembersAndNestedArchives) {
  TempDir tmp;
  const std::string inner =
      ZipBuilder().add("x.pes", "inner-x").add("deep/y.jef", "inner-y", ZipMethod::stored).bytes();
  const auto archive = ZipBuilder()
                           .add_dir("designs/")
                           .add("designs/rose.pes", "rose-bytes", ZipMethod::stored)
                           .add("tulip.dst", noise(5000))
                           .add("b.zip", inner, ZipMethod::stored)
                           .add("empty.pes", "")
                           .write(tmp / "a.zip");
  const auto dir = tmp / "ex";
  const auto s = run_scan_zip(archive, dir);
  EXPECT_TRUE(s.skipped.empty());
  // Each entry gives the path on disk, the path shown and the unpacked size. A nested archive
  // unpacks into a folder with ".d" added, since "b.zip" itself already takes the plain name,
  // while the shown path keeps "b.zip/". Nested members stand where their archive stood in the
  // order, and the directory entry yields no member.
  const std::vector<ZipMember> expected = {
      {"designs/rose.pes", "designs/rose.pes", 10},
      {"tulip.dst", "tulip.dst", 5000},
      {"b.zip.d/x.pes", "b.zip/x.pes", 7},
      {"b.zip.d/deep/y.jef", "b.zip/deep/y.jef", 7},
      {"empty.pes", "empty.pes", 0},
  };
  EXPECT_EQ(s.members, expected);
  EXPECT_EQ(test::read_file(dir / "designs/rose.pes"), "rose-bytes");
  EXPECT_EQ(test::read_file(dir / "tulip.dst"), noise(5000));
  EXPECT_EQ(test::read_file(dir / "b.zip.d/deep/y.jef"), "inner-y");
  EXPECT_EQ(test::read_file(dir / "b.zip"), inner);  // the nested archive stays, not as a member

  // Reading the same archive again into the same folder gives the same members at the same places.
  const auto again = run_scan_zip(archive, dir);
  EXPECT_EQ(again.members, expected);
  // Five members plus the nested archive itself. Files left by the first scan are not taken for
  // duplicates; those are judged within one scan.
  EXPECT_EQ(files_below(dir).size(), 6u);
}

TEST(ScanZip, NestingStopsBelowDepthFour) {
  TempDir tmp;
  // a ⊃ b ⊃ c ⊃ d ⊃ e ⊃ f, each with one design.
  std::string image = ZipBuilder().add("f.pes", "f").bytes();
  // Works from the inside out: the first round packs "e.pes" with the image so far as "f.zip", and
  // the last packs "b.pes" with "c.zip". The result is the content of "b.zip".
  for (char c : std::string("edcb")) {
    image = ZipBuilder()
                .add(std::string(1, c) + ".pes", std::string(1, c))
                .add(std::string(1, static_cast<char>(c + 1)) + ".zip", image)
                .bytes();
  }
  const auto archive = tmp.write("a.zip", ZipBuilder().add("a.pes", "a").add("b.zip", image).bytes());
  const auto s = run_scan_zip(archive, tmp / "ex");
  // With "a.zip" at depth 0, "e.zip" is at depth 4 and is still opened. "f.zip" would be depth 5,
  // so it is counted once and its design is not listed.
  EXPECT_EQ(s.skipped, (SkipMap{{"deep_zip", 1}}));
  std::vector<std::string> shown;
  for (const auto& m : s.members) shown.push_back(m.display_rel);
  EXPECT_EQ(shown, (std::vector<std::string>{"a.pes", "b.zip/b.pes", "b.zip/c.zip/c.pes",
                                             "b.zip/c.zip/d.zip/d.pes", "b.zip/c.zip/d.zip/e.zip/e.pes"}));
  // The archive that is too deep is still extracted as a file; it is just not opened.
  EXPECT_TRUE(fs::is_regular_file(tmp / "ex/b.zip.d/c.zip.d/d.zip.d/e.zip.d/f.zip"));
}

TEST(ScanZip, PasswordEndsTheArchiveEncryptedFlagAfterOpen) {
  TempDir tmp;
  std::string image = ZipBuilder()
                          .add("1.pes", "1")
                          .add("2.pes", "2")
                          .add("3.pes", "3")
                          .add("4.pes", "4")
                          .add("5.pes", "5")
                          .bytes();
  // Only the fourth of five members is marked. The three before it stay, and "5.pes" is not read
  // although it carries no mark, so the archive counts once instead of once per member.
  test::zip_set_encrypted(image, "4.pes");
  const auto s = run_scan_zip(tmp.write("p.zip", image), tmp / "ex");
  EXPECT_EQ(s.skipped, (SkipMap{{"protected_zip", 1}}));
  ASSERT_EQ(s.members.size(), 3u);
  EXPECT_EQ(s.members.back().disk_rel, "3.pes");
  EXPECT_EQ(files_below(tmp / "ex"), (std::vector<std::string>{"1.pes", "2.pes", "3.pes"}));
}

// Broken members: each is counted `damaged_zip` and leaves no file, while its neighbour is kept.
TEST(ScanZip, DamagedMembersLeaveNoFile) {
  struct Case {
    const char* what;
    ZipMethod method;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*patch)(std::string&);
  };
  // Incompressible, so even the deflated member stays under the expansion limit and the reason
  // counted is damage, not size. At 200000 bytes it is well above the false size of 1000 and one
  // byte short of the false 200001.
  const std::string big = noise(200000);
  const Case cases[] = {
      {"crc stored", ZipMethod::stored, [](std::string& i) { test::zip_flip_crc(i, "bad.pes"); }},
      {"crc deflate", ZipMethod::deflate, [](std::string& i) { test::zip_flip_crc(i, "bad.pes"); }},
      // The stream runs past what the archive declares: stopped at the declared size + 1.
      {"longer than declared, deflate", ZipMethod::deflate,
       [](std::string& i) { test::zip_set_sizes(i, "bad.pes", 1000); }},
      {"longer than declared, stored", ZipMethod::stored,
       [](std::string& i) { test::zip_set_sizes(i, "bad.pes", 1000); }},
      {"shorter than declared", ZipMethod::deflate,
       [](std::string& i) { test::zip_set_sizes(i, "bad.pes", 200001); }},
      // Only stored and deflate members are read, even where the library could do more.
      {"bzip2", ZipMethod::bzip2, [](std::string&) {}},
      {"lzma", ZipMethod::stored, [](std::string& i) { test::zip_set_method(i, "bad.pes", 14); }},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    // The broken member comes first, so finding "good.pes" shows that the scan went on after the
    // damage.
    std::string image = ZipBuilder().add("bad.pes", big, c.method).add("good.pes", "good").bytes();
    c.patch(image);
    const auto s = run_scan_zip(tmp.write("d.zip", image), tmp / "ex");
    EXPECT_EQ(s.skipped, (SkipMap{{"damaged_zip", 1}})) << c.what;
    EXPECT_EQ(files_below(tmp / "ex"), std::vector<std::string>{"good.pes"}) << c.what;
  }
}

// Bytes this process has handed to write() so far.
std::uint64_t bytes_written() {
  // Linux keeps these counters for each process. "wchar" counts bytes passed to write calls
  // whether or not they have reached the disk, so caching does not hide anything from the
  // measurement.
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  // Each line is a name with its colon and a number, so the key is read as "wchar:" with the colon
  // attached.
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

TEST(ScanZip, LyingSizeStopsWritingAtDeclaredSizePlusOne) {
  TempDir tmp;
  // The stored member really holds 2 MiB, while the patched headers below declare 1000 bytes.
  std::string image = ZipBuilder().add("liar.pes", noise(2 << 20), ZipMethod::stored).bytes();
  test::zip_set_sizes(image, "liar.pes", 1000);
  const auto archive = tmp.write("liar.zip", image);
  // Taken after the archive itself has been written; otherwise its own 2 MiB would count against
  // the limit below.
  const auto before = bytes_written();
  const auto s = run_scan_zip(archive, tmp / "ex");
  const auto written = bytes_written() - before;
  EXPECT_EQ(s.skipped, (SkipMap{{"damaged_zip", 1}}));
  EXPECT_TRUE(files_below(tmp / "ex").empty());
  // A scan that stops at 1001 bytes stays far below 64 KiB, and the rest is room for unrelated
  // writes by the process. Copying the whole member would exceed it about 32 times.
  EXPECT_LT(written, 64u * 1024) << "an archive that lies about a size must not fill the disk";
}

TEST(ScanZip, UnreadableArchivesCountOnce) {
  TempDir tmp;
  const std::string image = ZipBuilder().add("a.pes", "a").add("b.pes", "b").bytes();
  // Cutting 30 bytes removes the end record, which takes 22 bytes when there is no comment, so no
  // member can be located. All three cases count once for the archive, not once for each member it
  // should hold.
  const fs::path cases[] = {
      tmp.write("truncated.zip", image.substr(0, image.size() - 30)),
      tmp.write("text.zip", "not an archive"),
      tmp / "missing.zip",
  };
  for (const auto& archive : cases) {
    const auto s = run_scan_zip(archive, tmp / "ex");
    EXPECT_EQ(s.skipped, (SkipMap{{"damaged_zip", 1}})) << archive;
    EXPECT_TRUE(s.members.empty());
  }
}

TEST(ScanZip, ExpansionLimitWritesNothing) {
  TempDir tmp;
  // Both members are nothing but zero bytes. The stored one has a ratio of 1:1 and is kept, which
  // shows that the ratio decides and not the content.
  const auto archive = ZipBuilder()
                           .add("bomb.pes", std::string(1 << 20, '\0'))  // deflates far beyond 200:1
                           .add("ok.pes", std::string(1 << 12, '\0'), ZipMethod::stored)
                           .write(tmp / "z.zip");
  const auto s = run_scan_zip(archive, tmp / "ex");
  EXPECT_EQ(s.skipped, (SkipMap{{"too_large", 1}}));
  EXPECT_EQ(files_below(tmp / "ex"), std::vector<std::string>{"ok.pes"});
}

TEST(ScanZip, HostileNamesStayInsideTheExtractionFolder) {
  TempDir tmp;
  // The last name is split into two literals because "b" and "e" are hex digits and would
  // otherwise be read as part of the \x81 escape.
  std::string image = ZipBuilder()
                          .add("../evil.pes", "1")
                          .add("/etc/abs.pes", "2")
                          .add("C:\\Windows\\drive.pes", "3")
                          .add("a/../../up.pes", "4")
                          .add("nulXname.pes", "5")
                          .add("tab\there.pes", "6")
                          .add("__MACOSX/._rose.pes", "7")
                          .add(
                              "\x81"
                              "ber.pes",
                              "8")
                          .bytes();
  // The builder is given a placeholder of the same 12 bytes, so the NUL can be patched in without
  // moving any offset.
  test::zip_rename(image, "nulXname.pes", std::string("nul\0name.pes", 12));
  // The extraction folder lies two levels down, so a name that climbs out, such as "../evil.pes",
  // would land in "work" and show up in the listing of the whole temporary folder.
  const auto work = tmp / "work";
  const auto s = run_scan_zip(tmp.write("h.zip", image), work / "ex");
  // The name with a NUL byte is damaged (the ZIP library would hand it over with a space).
  EXPECT_EQ(s.skipped, (SkipMap{{"damaged_zip", 3}, {"system", 1}}));
  // Everything written lies below the extraction folder; nothing beside the archive itself.
  EXPECT_EQ(files_below(tmp.path()), (std::vector<std::string>{"h.zip", "work/ex/Windows/drive.pes",
                                                               "work/ex/etc/abs.pes", "work/ex/tab\there.pes",
                                                               "work/ex/\xC3\xBC"
                                                               "ber.pes"}));
}

TEST(ScanZip, EntriesMappingToOnePathAreNotOverwritten) {
  TempDir tmp;
  const std::string nested = ZipBuilder().add("x.pes", "from nested").bytes();
  // Three kinds of clash: the same path with another separator, names that differ only in case,
  // and a literal entry placed where the nested archive has already unpacked its member. In each
  // pair the earlier entry wins.
  const auto archive = ZipBuilder()
                           .add("dup/a.pes", "first")
                           .add("dup\\a.pes", "second")
                           .add("Rose.pes", "third")
                           .add("rose.PES", "fourth")
                           .add("b.zip", nested)
                           .add("b.zip.d/x.pes", "literal")
                           .write(tmp / "dup.zip");
  const auto s = run_scan_zip(archive, tmp / "ex");
  EXPECT_EQ(s.skipped, (SkipMap{{"same_name", 3}}));
  std::vector<std::string> listed;
  for (const auto& m : s.members) listed.push_back(m.display_rel);
  EXPECT_EQ(listed, (std::vector<std::string>{"dup/a.pes", "Rose.pes", "b.zip/x.pes"}));
  EXPECT_EQ(test::read_file(tmp / "ex/dup/a.pes"), "first");
  EXPECT_EQ(test::read_file(tmp / "ex/b.zip.d/x.pes"), "from nested");
  EXPECT_FALSE(fs::exists(tmp / "ex/rose.PES"));
}

TEST(ScanZip, NulNamesFoundInTheCentralDirectory) {
  TempDir tmp;
  std::string image = ZipBuilder().add("a.pes", "1").add("bXc.pes", "2").add("dXe.pes", "3").bytes();
  test::zip_rename(image, "dXe.pes", std::string("d\0e.pes", 7));
  // The result holds zero-based positions in the central directory, so the third entry is 2.
  // "bXc.pes" keeps its ordinary letter and is not reported.
  EXPECT_EQ(zip_names_with_nul(tmp.write("n.zip", image)), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(zip_names_with_nul(tmp.write("plain.zip", ZipBuilder().add("a.pes", "1").bytes())).empty());
  // A file that is no archive gives an empty list here, not an error; scanning it is what counts
  // it as damaged.
  EXPECT_TRUE(zip_names_with_nul(tmp.write("junk.zip", "not an archive")).empty());
}

TEST(ScanZip, StopFlagEndsTheReadAndWritesNothingMore) {
  TempDir tmp;
  const auto archive =
      ZipBuilder().add("a.pes", noise(300 * 1024), ZipMethod::stored).add("b.pes", "2").write(tmp / "s.zip");
  // The flag is set before the scan starts. Stopping is neither a skip nor damage, so both results
  // stay empty.
  std::atomic<bool> stop{true};
  ZipScan s;
  scan_zip(archive, tmp / "ex", "", "", 0, s.skipped, s.members, &stop);
  EXPECT_TRUE(s.members.empty());
  EXPECT_TRUE(s.skipped.empty());
  EXPECT_EQ(files_below(tmp / "ex"), std::vector<std::string>{});
}

}  // namespace
}  // namespace lv
