/*
 * Checks what the folder and ZIP pickers reply to the page, and which bytes they remember, by
 * putting scripted dialog answers into a fake app. The two run helpers queue one answer, call the
 * picker and return its reply. They make a new PickedPaths unless a test passes its own, which it
 * does to look up afterwards, by the page's text, what several picks left there. file_uri_path is
 * tested directly, without a dialog.
 */
#include "bridge/pickers.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "fake_app.hpp"
#include "temp_dir.hpp"
#include "util/text.hpp"

namespace lv::bridge {
namespace {

namespace fs = std::filesystem;
using shell::DialogAnswer;
using shell::Json;

// Both arguments are the text the page sees, so a case with bad bytes has to spell out the
// replacement characters itself.
Json picked(std::string path, std::string name) {
  Json j = Json::object();
  j["path"] = std::move(path);
  j["name"] = std::move(name);
  return j;
}

// The answer is queued before the picker runs, since the picker asks for it during the call. The
// reply must also arrive before choose_folder returns: it is written to a local and read on the
// next line.
PageResult run_folder(shell::FakeApp& app, DialogAnswer answer,
                      std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>()) {
  app.fake_dialogs.file_answers.push_back(std::move(answer));
  std::optional<PageResult> got;
  choose_folder(app, std::move(picked), [&](PageResult r) { got = std::move(r); });
  return *got;
}

PageResult run_zip(shell::FakeApp& app, DialogAnswer answer,
                   std::shared_ptr<PickedPaths> picked = std::make_shared<PickedPaths>()) {
  app.fake_dialogs.file_answers.push_back(std::move(answer));
  std::optional<PageResult> got;
  choose_zip(app, std::move(picked), [&](PageResult r) { got = std::move(r); });
  return *got;
}

TEST(ChooseFolder, AnswersThePathAndItsName) {
  // A cancelled dialog and an address that is no local file both give null, which is a successful
  // reply, not an error. The root folder has no last component, so its name is "". A byte that is
  // not UTF-8 turns into the three bytes EF BF BD. The literals are split before "b" because a hex
  // escape takes in every hex digit that follows, and b is one.
  const std::vector<std::pair<DialogAnswer, Json>> cases = {
      {DialogAnswer::cancel(), nullptr},
      {DialogAnswer::chosen("/Volumes/Data/Designs"), picked("/Volumes/Data/Designs", "Designs")},
      {DialogAnswer::chosen("/"), picked("/", "")},
      {DialogAnswer::chosen("/tmp/a\xFF"
                            "b"),
       picked("/tmp/a\xEF\xBF\xBD"
              "b",
              "a\xEF\xBF\xBD"
              "b")},
      {DialogAnswer::address("file:///home/u/My%20Designs"), picked("/home/u/My Designs", "My Designs")},
      {DialogAnswer::address("file://localhost/srv/x"), picked("/srv/x", "x")},
      {DialogAnswer::address("sftp://host/srv/x"), nullptr},
      {DialogAnswer::address("file://otherhost/srv/x"), nullptr},
  };
  for (const auto& [answer, want] : cases) {
    // A new app for each case, so that the request list holds this case's single dialog.
    shell::FakeApp app;
    const auto got = run_folder(app, answer);
    ASSERT_TRUE(got.has_value()) << want.dump();
    EXPECT_EQ(*got, want);
    ASSERT_EQ(app.fake_dialogs.file_requests.size(), 1u);
    const auto& req = app.fake_dialogs.file_requests[0];
    EXPECT_EQ(req.kind, "pick_folder");
    EXPECT_EQ(req.dialog.title, "Choose the folder with your designs");
    EXPECT_TRUE(req.dialog.filters.empty());
    EXPECT_FALSE(req.dialog.start_folder || req.dialog.parent);
  }
  // An answer of none is an error, unlike a cancelled dialog.
  shell::FakeApp app;
  EXPECT_EQ(run_folder(app, DialogAnswer::none()).error(), PageError::invalid);
}

TEST(ChooseZip, AcceptsZipFilesOnly) {
  // Two bytes of content are enough for acceptance here, so a picked file need not be a readable
  // archive. The folder has the right ending, to show that the name alone does not decide.
  test::TempDir dir;
  const fs::path zip = dir.write("a.zip", "PK");
  const fs::path zipx = dir.write("Archive.ZIPX", "PK");
  const fs::path txt = dir.write("notes.txt", "x");
  fs::create_directory(dir / "folder.zip");

  shell::FakeApp app;
  EXPECT_EQ(run_zip(app, DialogAnswer::chosen(zip)).value(), picked(zip.string(), "a.zip"));
  EXPECT_EQ(run_zip(app, DialogAnswer::chosen(zipx)).value(), picked(zipx.string(), "Archive.ZIPX"));
  EXPECT_EQ(run_zip(app, DialogAnswer::address("file://" + zip.string())).value(),
            picked(zip.string(), "a.zip"));
  EXPECT_EQ(run_zip(app, DialogAnswer::cancel()).value(), Json(nullptr));
  EXPECT_EQ(run_zip(app, DialogAnswer::address("https://example.com/a.zip")).value(), Json(nullptr));
  // A wrong ending, a folder and a file that does not exist are refused with the same message.
  for (const auto& bad : {txt, dir / "folder.zip", dir / "missing.zip"}) {
    const auto got = run_zip(app, DialogAnswer::chosen(bad));
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(page_error_json(got.error()).dump(),
              R"({"code":"invalid","message":"Choose a file that ends in .zip."})");
  }
  EXPECT_EQ(run_zip(app, DialogAnswer::none()).error(), PageError::invalid);

  // One app served all the calls above, so entry 0 is the dialog of the first pick.
  const auto& req = app.fake_dialogs.file_requests.at(0);
  EXPECT_EQ(req.kind, "open_file");
  EXPECT_EQ(req.dialog.title, "Choose the ZIP file with your designs");
  ASSERT_EQ(req.dialog.filters.size(), 1u);
  EXPECT_EQ(req.dialog.filters[0].name, "ZIP file");
  EXPECT_EQ(req.dialog.filters[0].extensions, (std::vector<std::string>{"zip", "zipx"}));
  EXPECT_FALSE(req.dialog.start_folder || req.dialog.parent);
}

// The paths the pickers hand to the page are kept with their bytes, found again by the text the
// page was given: the latest pick of a text holds; a text never handed out, a cancelled dialog
// and a file that is no ZIP leave nothing.
TEST(PickedPaths, ThePathsHandedToThePageAreFoundByTheirText) {
  test::TempDir dir;
  const fs::path zip = dir.write("z\xFF.zip", "PK");
  // This is the text the page gets for `zip`. Read as a path it names a different file, which is
  // not created here.
  const std::string sibling = (dir / "z\xEF\xBF\xBD.zip").string();
  // The file exists, so its ending is what gets it refused below.
  dir.write("notes\xFF.txt", "x");
  shell::FakeApp app;
  // One store for all the picks below, so that later picks can replace earlier ones.
  const auto picked = std::make_shared<PickedPaths>();
  const auto text_of = [](const PageResult& r) { return r.value().at("path").get<std::string>(); };

  const std::string cafe = text_of(run_folder(app, DialogAnswer::chosen("/home/ann/caf\xE9"), picked));
  EXPECT_EQ(cafe, "/home/ann/caf\xEF\xBF\xBD");
  EXPECT_EQ(picked->bytes_for(cafe), "/home/ann/caf\xE9");
  // The escape is decoded to the raw byte FF before the path is kept, as if the dialog had given
  // that path itself.
  EXPECT_EQ(text_of(run_folder(app, DialogAnswer::address("file:///srv/a%FF"), picked)),
            "/srv/a\xEF\xBF\xBD");
  EXPECT_EQ(picked->bytes_for("/srv/a\xEF\xBF\xBD"), "/srv/a\xFF");
  // Two paths that read the same: the latest pick holds, whichever it is.
  run_folder(app, DialogAnswer::chosen("/srv/a\xFE"), picked);
  EXPECT_EQ(picked->bytes_for("/srv/a\xEF\xBF\xBD"), "/srv/a\xFE");
  // A path that is valid UTF-8 is kept as well. Were it skipped, its text would still lead to the
  // FE path picked before it.
  run_folder(app, DialogAnswer::chosen("/srv/a\xEF\xBF\xBD"), picked);
  EXPECT_EQ(picked->bytes_for("/srv/a\xEF\xBF\xBD"), "/srv/a\xEF\xBF\xBD");

  EXPECT_EQ(text_of(run_zip(app, DialogAnswer::chosen(zip), picked)), sibling);
  EXPECT_EQ(picked->bytes_for(sibling), zip.string());
  // Not handed to the page: nothing kept.
  run_folder(app, DialogAnswer::cancel(), picked);
  run_zip(app, DialogAnswer::chosen(dir / "notes\xFF.txt"), picked);
  run_zip(app, DialogAnswer::address("https://example.com/b\xFF.zip"), picked);
  // Getting the text back unchanged shows that nothing was kept: a kept path would come back with
  // its FF byte.
  EXPECT_EQ(picked->bytes_for(utf8::lossy((dir / "notes\xFF.txt").string())),
            utf8::lossy((dir / "notes\xFF.txt").string()));
  // The valid accented name differs from the replaced text kept above, so it finds no entry and
  // comes back as it is.
  for (const std::string text : {"/home/ann/Designs", "/home/ann/caf\xC3\xA9", "relative", ""})
    EXPECT_EQ(picked->bytes_for(text), text);
}

// Random paths of any bytes but NUL, picked in the dialog: each is found by the text the page was
// given for it, as the latest pick of that text.
TEST(PickedPaths, RandomPathsAreFoundByTheTextThePageWasGiven) {
  // The fixed seed draws the same paths in every run, so a failure can be repeated.
  std::mt19937 random(1218);
  // Bytes are drawn singly from this set, so a character of several bytes may come out whole, cut
  // short or out of order.
  const std::string bytes = "a/\xC3\xA9\xFF\x80\xE2\x82\xAC\xED\xA0\x80\xF4\x90";
  shell::FakeApp app;
  const auto picked = std::make_shared<PickedPaths>();
  std::map<std::string, std::string> latest;  // the page's text, the path picked last with it
  for (int i = 0; i < 3000; ++i) {
    std::string path = "/";
    // Up to seven bytes follow the slash. Such short paths often read the same once bad bytes are
    // replaced, which is the case to be tested.
    for (std::size_t n = random() % 8; n > 0; --n) path += bytes[random() % bytes.size()];
    const auto answer = run_folder(app, DialogAnswer::chosen(path), picked);
    ASSERT_TRUE(answer.has_value());
    // Assigning replaces an older path with the same text, the rule the store has to follow too.
    latest[answer->at("path").get<std::string>()] = path;
  }
  // The lookups wait until all picks are done, so a text picked several times is checked against
  // its last path.
  for (const auto& [text, path] : latest) EXPECT_EQ(picked->bytes_for(text), path);
}

TEST(FileUriPath, DecodesLocalAddressesOnly) {
  // The scheme may be in capitals and the hex digits in either case. An escaped slash or NUL, a
  // bad escape, a fragment, a path without a leading slash and another scheme all give nothing.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"file:///a/b%C3%A9", "/a/b\xC3\xA9"}, {"FILE:///a%ff", "/a\xFF"},     {"file:///a%2Fb", std::nullopt},
      {"file:///a%00", std::nullopt},        {"file:///a%zz", std::nullopt}, {"file:///a#frag", std::nullopt},
      {"file:relative", std::nullopt},       {"http:///a", std::nullopt},
  };
  for (const auto& [uri, want] : cases) {
    const auto got = file_uri_path(uri);
    // Strings are compared because path equality goes by components and would take "/a//b" for
    // "/a/b".
    EXPECT_EQ(got ? std::optional(got->string()) : std::nullopt, want) << uri;
  }
}

}  // namespace
}  // namespace lv::bridge
