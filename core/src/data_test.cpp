/*
 * Pins the contents of the three packed tables and the rules by which their texts are read. The
 * table tests go through the accessors and compare whole lists, so a changed, added or reordered
 * entry in a packed table needs the same change here. The reading tests instead pass small texts
 * to the parse functions in the data namespace, where a failure comes back as an error text and
 * does not end the run.
 */
#include "data.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lv {
namespace {

using Strings = std::vector<std::string>;

// The lists are compared as vectors, so the order of the extensions counts as well as their
// presence.
TEST(DataTables, ImportFormatsHoldTheListedExtensions) {
  const ImportFormats& f = import_formats();
  EXPECT_EQ(
      f.list(FormatGroup::embroidery),
      (Strings{"10o", "100", "art", "bro", "dat", "dsb", "dst", "dsz", "emd", "exp", "exy", "fxy", "gt",
               "hus", "inb", "jef", "jpx", "ksm", "max", "mit", "new", "pcs", "pec", "pes", "phb", "phc",
               "pmv", "sew", "shv", "stc", "stx", "tbf", "u01", "vip", "vp3", "xxx", "zhs", "zxy"}));
  EXPECT_EQ(f.list(FormatGroup::companion), (Strings{"inf", "bmp"}));
  EXPECT_EQ(f.list(FormatGroup::cut), (Strings{"svg", "dxf", "eps", "lbrn", "lbrn2", "ai", "cdr", "plt",
                                               "hpgl", "studio", "studio3", "fcm"}));
  EXPECT_EQ(f.list(FormatGroup::three_d),
            (Strings{"stl", "3mf", "obj", "amf", "gcode", "bgcode", "step", "stp", "scad", "ply", "f3d"}));
  EXPECT_EQ(f.list(FormatGroup::image), (Strings{"png", "jpg", "jpeg", "webp", "gif"}));
  EXPECT_EQ(f.list(FormatGroup::document), (Strings{"pdf", "txt", "doc", "docx", "rtf", "md"}));
  EXPECT_EQ(f.list(FormatGroup::video), (Strings{"mp4"}));
  EXPECT_EQ(f.list(FormatGroup::font), (Strings{"ttf", "otf", "woff", "woff2"}));
  EXPECT_EQ(f.list(FormatGroup::data), (Strings{"csv"}));
  // The enumerator and the key differ here because a C++ identifier cannot begin with a digit.
  EXPECT_EQ(format_group_name(FormatGroup::three_d), "3d");
  // Equal addresses show that a second call returns the same object and not a fresh parse.
  EXPECT_EQ(&import_formats(), &f);  // parsed once
}

// One row of expected values for a profile. Model limits have no member here, as one profile alone
// has them and the loop checks them apart.
struct ExpectedProfile {
  std::string id, name;
  Strings formats, skeleton;
  std::string design_folder;
  bool subfolders;
  std::uint64_t recommended;
  std::map<std::string, Strings> companions;
};

TEST(DataTables, UsbProfilesHoldTheListedValues) {
  const UsbProfiles& p = usb_profiles();
  // 34359738368 is 2^35 bytes, or 32 GiB.
  EXPECT_EQ(p.fat32_setup_bytes, 34359738368u);
  EXPECT_EQ(p.label.default_label, "LOOMVAULT");
  EXPECT_EQ(p.label.max_length, 11u);
  EXPECT_EQ(p.folder_entry_limit, 100u);
  EXPECT_EQ(p.file_name.max_stem_length, 40u);

  const std::uint64_t k32 = 34359738368u;
  const std::map<std::string, Strings> none, exp_companions{{"exp", {"inf", "bmp"}}};
  // The rows stand in table order, because the loop pairs them with the profiles by index. The
  // janome row is the one with a skeleton, a design folder and no subfolders, and its 17179869184
  // bytes are 2^34, or 16 GiB.
  const ExpectedProfile expected[] = {
      {"brother", "Brother / Baby Lock", {"pes", "phc", "dst"}, {}, "", true, k32, none},
      {"janome", "Janome / elna", {"jef", "jpx"}, {"EMB", "EMB/Embf"}, "EMB/Embf", false, 17179869184u, none},
      {"bernina", "Bernina", {"exp", "art"}, {}, "", true, k32, exp_companions},
      {"husqvarna", "Husqvarna Viking / Pfaff", {"vp3", "vip", "hus", "pcs", "shv"}, {}, "", true, k32, none},
      {"singer", "Singer", {"xxx", "pes", "dst"}, {}, "", true, k32, none},
      {"commercial", "Commercial (Tajima / DST)", {"dst", "dsb", "tbf"}, {}, "", true, k32, none},
      {"other", "Other", {}, {}, "", true, k32, exp_companions},
  };
  // An ASSERT, so that a table of another length ends the test before expected[i] could be read
  // past its end.
  ASSERT_EQ(p.profiles.size(), std::size(expected));
  for (std::size_t i = 0; i < p.profiles.size(); ++i) {
    const Profile& got = p.profiles[i];
    const ExpectedProfile& want = expected[i];
    // Adds the profile id to the message of a failed check, which would otherwise not tell which
    // row it came from.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.name, want.name);
    EXPECT_EQ(got.formats, want.formats);
    EXPECT_EQ(got.skeleton, want.skeleton);
    EXPECT_EQ(got.design_folder, want.design_folder);
    EXPECT_EQ(got.subfolders, want.subfolders);
    EXPECT_EQ(got.recommended_max_bytes, want.recommended);
    EXPECT_EQ(got.companions, want.companions);
    if (want.id == "janome") {
      // Stops the test on a wrong count, as the loop below indexes four elements.
      ASSERT_EQ(got.model_limits.size(), 4u);
      // In GiB these are 16, 4, 4 and 2; the first equals the recommended size of the whole
      // profile.
      const std::pair<std::string, std::uint64_t> limits[] = {{"Janome MC15000", 17179869184u},
                                                              {"Janome MC12000", 4294967296u},
                                                              {"elna 900", 4294967296u},
                                                              {"Janome MC11000", 2147483648u}};
      for (std::size_t j = 0; j < 4; ++j) {
        EXPECT_EQ(got.model_limits[j].model, limits[j].first);
        EXPECT_EQ(got.model_limits[j].max_bytes, limits[j].second);
      }
    } else {
      // Every other profile must have an empty list, so a limit added to one of them fails here.
      EXPECT_TRUE(got.model_limits.empty());
    }
  }
}

TEST(DataTables, SweepListHoldsTheListedNames) {
  const SweepList& s = usb_sweep_list();
  EXPECT_EQ(s.files, (Strings{".DS_Store", "Thumbs.db", "ehthumbs.db", "desktop.ini", ".localized",
                              ".VolumeIcon.icns", ".apdisk"}));
  EXPECT_EQ(s.file_prefixes, (Strings{"._"}));
  EXPECT_EQ(s.folders, (Strings{".Trashes", ".Spotlight-V100", ".fseventsd", ".TemporaryItems",
                                ".DocumentRevisions-V100", "__MACOSX"}));
  // This name is expected in a list of its own and not among the folders above, so moving it from
  // one to the other fails the test.
  EXPECT_EQ(s.folder_contents_only, (Strings{"System Volume Information"}));
}

TEST(DataTables, ProfileById) {
  const auto& profiles = usb_profiles().profiles;
  // An ASSERT, because the next line dereferences the result.
  ASSERT_NE(profile_by_id(profiles, "janome"), nullptr);
  EXPECT_EQ(profile_by_id(profiles, "janome")->name, "Janome / elna");
  // Comparing addresses shows that the lookup points into the table itself, and also fixes "other"
  // as the last profile.
  EXPECT_EQ(profile_by_id(profiles, "other"), &profiles.back());
  // A different case, a space on either side and an empty id must all miss: nothing is trimmed or
  // folded.
  for (std::string_view miss : {"Janome", " janome", "", "janome "})
    EXPECT_EQ(profile_by_id(profiles, miss), nullptr);
}

// A text for the sweep list reader and whether it must be accepted.
struct SweepCase {
  std::string text;
  bool reads;
};

// Accepted are white space after the value and unknown keys, even with nested values. Refused are
// other text after the value, a repeated known key, a missing key and the array form. The second
// half tries spellings of a number.
TEST(DataTables, ReadingRules) {
  // The outer braces are left off so that a case can add more keys before closing the object.
  const std::string body = R"("files":["a"],"filePrefixes":[],"folders":[],"folderContentsOnly":[])";
  const SweepCase cases[] = {
      {"{" + body + "}", true},
      {"{" + body + "}\n \t\r\n", true},
      {"{" + body + R"(,"extra":{"x":[1,2,null]},"$comment":"c","version":3})", true},
      {"{" + body + "} x", false},
      {"{" + body + R"(,"files":["b"]})", false},
      {R"({"files":["a"],"filePrefixes":[],"folders":[]})", false},
      {"[" + std::string(R"(["a"],[],[],[])") + "]", false},  // the tables are objects only
  };
  for (const auto& c : cases) {
    std::string error;
    auto r = data::parse_sweep_list(c.text, &error);
    EXPECT_EQ(r.has_value(), c.reads) << c.text << " " << error;
    if (r) {
      EXPECT_EQ(r->files, (Strings{"a"}));
    } else {
      // Each refusal must say where in the text it happened.
      EXPECT_NE(error.find(" at line "), std::string::npos) << error;
    }
  }

  // The letter N after "maxLength" marks where a number goes.
  const std::string label_base =
      R"({"fat32SetupBytes":1,"label":{"default":"X","maxLength":N},"folderEntryLimit":1,"fileName":{"maxStemLength":1},"profiles":[]})";
  // Only plain digits are read as an unsigned number: 1.0 and 1e2 are refused although their
  // values are whole, and so is 11 in quotes.
  for (const auto& [n, reads] : std::vector<std::pair<std::string, bool>>{
           {"11", true}, {"1.0", false}, {"-1", false}, {"1e2", false}, {"\"11\"", false}}) {
    std::string text = label_base;
    // find returns the first capital N, which is the marker; the one in "fileName" comes later in
    // the text and stays untouched.
    text.replace(text.find('N'), 1, n);
    std::string error;
    EXPECT_EQ(data::parse_usb_profiles(text, &error).has_value(), reads) << n << " " << error;
  }
}

// The keys of companions are data and not fixed field names, so a repeat is no error here, unlike
// the second "files" in ReadingRules. The later list replaces the earlier one and is not joined to
// it.
TEST(DataTables, CompanionsKeepTheLastRepeatedKey) {
  const std::string text =
      R"({"fat32SetupBytes":1,"label":{"default":"X","maxLength":1},"folderEntryLimit":1,"fileName":{"maxStemLength":1},"profiles":[{"id":"a","name":"A","formats":[],"skeleton":[],"designFolder":"","subfolders":true,"recommendedMaxBytes":34359738368,"modelLimits":[],"companions":{"exp":["inf"],"exp":["bmp"]}}]})";
  std::string error;
  auto r = data::parse_usb_profiles(text, &error);
  // Ends the test with the reader's message if the text fails, before r is dereferenced.
  ASSERT_TRUE(r) << error;
  EXPECT_EQ(r->profiles[0].companions.at("exp"), (Strings{"bmp"}));
  // 2^35 does not fit in 32 bits, so this also shows that the size is kept at full width.
  EXPECT_EQ(r->profiles[0].recommended_max_bytes, 1ull << 35);
}

}  // namespace
}  // namespace lv
