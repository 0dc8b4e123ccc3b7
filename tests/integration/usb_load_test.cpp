// The load onto a drive against the substitute service, with a temporary folder as the drive:
// the whole road for one listing, every way a download can fail (a failed design leaves nothing
// on the drive), links on the drive, and a drive that fills up or goes away.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "fake_service.hpp"
#include "temp_dir.hpp"
#include "usb/load.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace lv {
namespace {

namespace fs = std::filesystem;
using test::Endpoint;
using test::Fault;
using Kind = UsbError::Kind;

struct RecordingSink final : EventSink {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> events;
  std::function<void(std::string_view, const nlohmann::ordered_json&)> also;
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(m);
      events.emplace_back(std::string(event), payload.dump());
    }
    if (also) also(event, payload);
  }
};

std::string relative_name(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

template <class F>
void override_a(test::FakeService& s, F set) {
  test::DesignOverride o;
  set(o);
  s.override_design("a", o);
}

class UsbLoadTest : public ::testing::Test {
 protected:
  UsbLoadTest() { store_api_setting(client, std::string("test-token"), std::nullopt); }

  static std::shared_ptr<HttpClient> make_http(const test::FakeService& s) {
    HttpSettings settings;
    settings.ca_pem = s.ca_pem();
    return *HttpClient::create(settings);
  }

  void add(std::string id, std::string name, std::string content, std::string project = "Spring") {
    service.add_design({.file_id = std::move(id),
                        .name = std::move(name),
                        .designer = "Ann",
                        .project = std::move(project),
                        .folder = "Flowers",
                        .content = std::move(content),
                        .collections = {}});
  }

  UsbListing listing() {
    auto l = fetch_usb_page(client, Selection::parse(R"({"all":true})"));
    EXPECT_TRUE(l);
    return l.value_or(UsbListing{});
  }

  std::expected<LoadTotals, UsbError> load(const UsbListing& l, std::string profile = "brother",
                                           bool extras = false, std::optional<dev_t> device = std::nullopt) {
    const LoadHooks hooks{&stop, &sink, [this](const fs::path& p, int) { swept.push_back(p); }, before_rename,
                          &quit};
    return load_listing_onto_drive(*http, l,
                                   {.profile_id = std::move(profile),
                                    .split = false,
                                    .options = plan_options_from_args(std::nullopt, extras)},
                                   {.mount_path = drive.path(), .device = device}, hooks);
  }

  // Waits until a load running on another thread has made `a.pes.part`: the head of its download
  // arrived, and the download waits for its body. True once the file is there.
  bool part_file_made() const {
    for (int i = 0; i < 1000 && !fs::exists(drive / "a.pes.part"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(drive / "a.pes.part");
  }

  // Every file below the drive's top, by its path from there, with its content.
  std::map<std::string, std::string> on_drive() const {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(drive.path()))
      if (!e.is_directory() || e.is_symlink())
        files[e.path().lexically_relative(drive.path()).string()] =
            e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string() : test::read_file(e.path());
    return files;
  }

  test::FakeService service;
  std::shared_ptr<HttpClient> http = make_http(service);
  ApiClient client{http, service.https_url()};
  test::TempDir drive;
  RecordingSink sink;
  std::atomic<bool> stop{true};  // the load clears it once planned
  std::atomic<bool> quit{false};
  std::vector<fs::path> swept;
  std::function<void(const std::string&, const std::string&)> before_rename;
};

TEST_F(UsbLoadTest, WorkedExampleEndToEnd) {
  add("0", "Rose.EXP", "exp bytes");
  add("1", "rose.inf", "inf bytes");
  add("2", "Rose.bmp", std::string(3 * 1024 * 1024 + 5, 'b'));  // several chunks
  add("3", "Tulip.art", "");                                    // an empty file
  add("4", "Guide.pdf", "pdf bytes");
  add("5", "Leaf.pes", "pes bytes");
  add("6", "Rose.inf", "summer inf", "Summer");
  drive.write("ROSE.exp", "already there");

  auto done = load(listing(), "bernina", true);
  ASSERT_TRUE(done) << static_cast<int>(done.error().kind);
  const std::pair<const char*, std::string> files[] = {{"Rose-2.exp", "exp bytes"},
                                                       {"Rose-2.inf", "inf bytes"},
                                                       {"Rose-2.bmp", std::string(3 * 1024 * 1024 + 5, 'b')},
                                                       {"Tulip.art", ""},
                                                       {"Instructions/Spring/Guide.pdf", "pdf bytes"},
                                                       {"Instructions/Summer/Rose.inf", "summer inf"},
                                                       {"ROSE.exp", "already there"}};
  for (const auto& [rel, content] : files) EXPECT_EQ(test::read_file(drive / rel), content) << rel;
  EXPECT_FALSE(fs::exists(drive / "Leaf.pes"));
  for (const auto& e : fs::recursive_directory_iterator(drive.path()))
    EXPECT_FALSE(e.path().string().ends_with(".part"));

  ASSERT_EQ(sink.events.size(), 7u);
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(sink.events[i], (std::pair<std::string, std::string>{
                                  "usb:progress", "{\"done\":" + std::to_string(i + 1) + ",\"total\":6}"}));
  EXPECT_EQ(sink.events[6],
            (std::pair<std::string, std::string>{"usb:done", R"({"written":6,"renamed":3,"verified":6})"}));
  EXPECT_EQ(swept, std::vector<fs::path>{drive.path()});
  EXPECT_FALSE(stop.load());
  for (const auto& r : service.requests(Endpoint::Get)) {
    EXPECT_FALSE(r.header("authorization")) << r.path;
    EXPECT_EQ(r.header_count("accept"), 0u);
  }
}

TEST_F(UsbLoadTest, NothingToWriteStillSweepsAndReports) {
  add("1", "Guide.pdf", "x");
  ASSERT_TRUE(load(listing()));
  EXPECT_EQ(sink.events, (std::vector<std::pair<std::string, std::string>>{
                             {"usb:done", R"({"written":0,"renamed":0,"verified":0})"}}));
  EXPECT_EQ(swept.size(), 1u);
}

TEST_F(UsbLoadTest, DownloadFaults) {
  const std::string plain(5000, 'p');
  struct Case {
    const char* what;
    std::function<void(test::FakeService&)> stage;
    std::function<void(UsbListing&)> edit;
    Kind kind;
    ApiError::Kind api = ApiError::Kind::Offline;
  };
  const auto patch_object = [](std::size_t at, std::string bytes) {
    return [at, bytes](test::FakeService& s) {
      std::string object = s.design_object("a");
      object.replace(at, bytes.size(), bytes);
      s.set_design_object("a", object);
    };
  };
  const std::vector<Case> cases{
      {"status 404",
       [](auto& s) { s.script(Endpoint::Get, {Fault::with_status(404)}); },
       {},
       Kind::Api,
       ApiError::Kind::Server},
      {"no answer",
       [](auto& s) {
         s.script(Endpoint::Get, {Fault::drop(), Fault::drop()});
       },
       {},
       Kind::Api},
      {"body breaks off", [](auto& s) { s.script(Endpoint::Get, {Fault::cut(100)}); }, {}, Kind::Api},
      {"address refuses connections",
       [](auto& s) { override_a(s, [&](test::DesignOverride& o) { o.get_url = s.refused_url(); }); },
       {},
       Kind::Api},
      {"empty body", [](auto& s) { s.set_design_object("a", ""); }, {}, Kind::Verify},
      {"body shorter than a header", [](auto& s) { s.set_design_object("a", "LVE1"); }, {}, Kind::Verify},
      {"version byte 2", patch_object(4, "\x02"), {}, Kind::Verify},
      {"chunk size 1023", patch_object(5, std::string("\x00\x00\x03\xff", 4)), {}, Kind::Verify},
      {"tampered chunk", patch_object(30, "!"), {}, Kind::Verify},
      {"bytes after the last chunk",
       [](auto& s) { s.set_design_object("a", s.design_object("a") + "x"); },
       {},
       Kind::Verify},
      {"other object id",
       [](auto& s) { override_a(s, [&](test::DesignOverride& o) { o.aad_object_id = "design-b"; }); },
       {},
       Kind::Verify},
      {"listed size too large",
       [](auto& s) { override_a(s, [&](test::DesignOverride& o) { o.size = 5001; }); },
       {},
       Kind::Verify},
      {"sha256 in capitals",
       [&](auto& s) {
         override_a(s, [&](test::DesignOverride& o) { o.sha256 = ascii::to_upper(sha256_hex(plain)); });
       },
       {},
       Kind::Verify},
      {"data key of 31 bytes", {}, [](UsbListing& l) { l.data_key.pop_back(); }, Kind::Verify},
  };
  add("a", "a.pes", plain);
  const std::string original = service.design_object("a");
  for (const Case& c : cases) {
    service.clear_faults();
    service.set_design_object("a", original);
    service.override_design("a", {});
    fs::remove_all(drive.path());
    fs::create_directory(drive.path());
    if (c.stage) c.stage(service);
    UsbListing l = listing();
    if (c.edit) c.edit(l);
    auto result = load(l);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    if (c.kind == Kind::Api) {
      EXPECT_EQ(result.error().api.kind, c.api) << c.what;
      if (c.api == ApiError::Kind::Server) {
        EXPECT_EQ(result.error().api, ApiError::server("storage", "A design couldn't be downloaded.", 404));
      }
    }
    // A temporary file made for the design goes with it.
    EXPECT_EQ(on_drive(), (std::map<std::string, std::string>{})) << c.what;
  }
  EXPECT_TRUE(swept.empty());
}

// A design whose download broke off left nothing that takes its name: the same load again gives
// it its own name.
TEST_F(UsbLoadTest, TheSameLoadAgainAfterABrokenDownloadKeepsTheName) {
  const std::string plain(5000, 'p');
  add("a", "a.pes", plain);
  const UsbListing l = listing();
  service.script(Endpoint::Get, {Fault::cut(100)});
  auto broken = load(l);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, Kind::Api);
  auto again = load(l);
  ASSERT_TRUE(again) << again.error().cause;
  EXPECT_EQ(on_drive(), (std::map<std::string, std::string>{{"a.pes", plain}}));
  EXPECT_EQ(sink.events.back().second, R"({"written":1,"renamed":0,"verified":1})");
}

TEST_F(UsbLoadTest, NothingIsWrittenThroughLinksOnTheDrive) {
  test::TempDir outside;
  add("a", "Guide.pdf", "guide");
  fs::create_directory_symlink(outside.path(), drive / "Instructions");
  auto through_folder = load(listing(), "brother", true);
  ASSERT_FALSE(through_folder);
  EXPECT_EQ(through_folder.error().kind, Kind::Gone);
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A link in place of the temporary file is neither followed nor replaced: it takes the name.
  fs::remove(drive / "Instructions");
  const fs::path victim = outside.write("victim", "keep me");
  fs::create_directories(drive / "Instructions/Spring");
  fs::create_symlink(victim, drive / "Instructions/Spring/Guide.pdf.part");
  auto through_file = load(listing(), "brother", true);
  ASSERT_TRUE(through_file) << through_file.error().cause;
  EXPECT_EQ(test::read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(drive / "Instructions/Spring/Guide.pdf.part"));
  EXPECT_EQ(test::read_file(drive / "Instructions/Spring/Guide-2.pdf"), "guide");
}

TEST_F(UsbLoadTest, TheDriveMustBeTheListedOne) {
  add("a", "a.pes", "x");
  struct stat st {};
  ASSERT_EQ(::stat(drive.path().c_str(), &st), 0);
  auto elsewhere = load(listing(), "brother", false, st.st_dev + 1);
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, Kind::Gone);
  EXPECT_FALSE(fs::exists(drive / "a.pes"));
  EXPECT_TRUE(load(listing(), "brother", false, st.st_dev));
  EXPECT_EQ(test::read_file(drive / "a.pes"), "x");
}

// Files the user puts on the drive while designs download: the design never replaces one, its
// whole group moves on to the next free names, and the move counts as renamed.
TEST_F(UsbLoadTest, NameTakenAfterThePlanIsNeverReplaced) {
  add("0", "Rose.exp", "exp bytes");
  add("1", "Rose.inf", "inf bytes");
  add("2", "Rose.bmp", "bmp bytes");
  add("3", "Tulip.art", "art bytes");
  const std::map<std::string, std::string> appearing{{"Rose.inf", "the user's inf"},
                                                     {"Tulip.art", "the user's art"}};
  before_rename = [&](const std::string& folder, const std::string& name) {
    if (auto it = appearing.find(name); it != appearing.end())
      drive.write(relative_name(folder, name), it->second);
  };
  auto done = load(listing(), "bernina");
  ASSERT_TRUE(done) << done.error().cause;
  std::map<std::string, std::string> on_drive;
  for (const auto& e : fs::recursive_directory_iterator(drive.path()))
    on_drive[fs::relative(e.path(), drive.path()).string()] = test::read_file(e.path());
  EXPECT_EQ(on_drive, (std::map<std::string, std::string>{{"Rose-2.exp", "exp bytes"},
                                                          {"Rose-2.inf", "inf bytes"},
                                                          {"Rose-2.bmp", "bmp bytes"},
                                                          {"Rose.inf", "the user's inf"},
                                                          {"Tulip-2.art", "art bytes"},
                                                          {"Tulip.art", "the user's art"}}));
  EXPECT_EQ(sink.events.back().second, R"({"written":4,"renamed":4,"verified":4})");
}

// A file of the user's named like a design's temporary file is never cut or renamed: the design's
// group takes its next free names, as when the design's own name is taken, whether that file was
// there when the load planned or came while an earlier member of the group was written.
TEST_F(UsbLoadTest, AFileNamedLikeTheTemporaryFileIsKept) {
  add("0", "Rose.exp", "exp bytes");
  add("1", "Rose.inf", "inf bytes");
  const std::string users = "the user's half copy";
  for (const bool before_the_plan : {true, false}) {
    SCOPED_TRACE(before_the_plan ? "there before the plan" : "came after the plan");
    fs::remove_all(drive.path());
    fs::create_directory(drive.path());
    sink.events.clear();
    if (before_the_plan) drive.write("Rose.inf.part", users);
    before_rename = [&](const std::string&, const std::string& name) {
      if (!before_the_plan && name == "Rose.exp") drive.write("Rose.inf.part", users);
    };
    auto done = load(listing(), "bernina");
    ASSERT_TRUE(done) << done.error().cause;
    std::map<std::string, std::string> on_drive;
    for (const auto& e : fs::recursive_directory_iterator(drive.path()))
      on_drive[fs::relative(e.path(), drive.path()).string()] = test::read_file(e.path());
    EXPECT_EQ(on_drive,
              (std::map<std::string, std::string>{
                  {"Rose-2.exp", "exp bytes"}, {"Rose-2.inf", "inf bytes"}, {"Rose.inf.part", users}}));
    EXPECT_EQ(sink.events, (std::vector<std::pair<std::string, std::string>>{
                               {"usb:progress", R"({"done":1,"total":2})"},
                               {"usb:progress", R"({"done":2,"total":2})"},
                               {"usb:done", R"({"written":2,"renamed":2,"verified":2})"}}));
  }
}

TEST_F(UsbLoadTest, StopFlagEndsTheLoadBeforeTheNextFile) {
  add("a", "a.pes", "1");
  add("b", "b.pes", "2");
  sink.also = [this](std::string_view event, const auto&) {
    if (event == "usb:progress") stop = true;
  };
  auto result = load(listing());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Stopped);
  EXPECT_TRUE(fs::exists(drive / "a.pes"));
  EXPECT_FALSE(fs::exists(drive / "b.pes"));
}

// The quit flag ends the load like the stop flag, but the load never clears it: a quit that
// came before the plan still holds.
TEST_F(UsbLoadTest, TheQuitEndsTheLoadThoughTheStopFlagIsCleared) {
  add("a", "a.pes", "1");
  quit = true;
  auto result = load(listing());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::Stopped);
  EXPECT_FALSE(stop.load());  // cleared once planned
  EXPECT_TRUE(sink.events.empty());
  EXPECT_TRUE(fs::is_empty(drive.path()));
}

// The stop and the quit reach a download that stalls: it is abandoned at once, its temporary
// file goes, and the drive is left as it was before that design.
TEST_F(UsbLoadTest, StopOrQuitEndsAStalledDownload) {
  add("a", "a.pes", std::string(5000, 'p'));
  for (std::atomic<bool>* flag : {&stop, &quit}) {
    SCOPED_TRACE(flag == &quit ? "the quit" : "the stop");
    stop = true;
    quit = false;
    service.clear_faults();
    service.clear_requests();
    service.script(Endpoint::Get, {Fault::stall(0)});
    fs::remove_all(drive.path());
    fs::create_directory(drive.path());
    drive.write("notes.txt", "the user's");
    const UsbListing l = listing();
    auto running = std::async(std::launch::async, [&] { return load(l); });
    EXPECT_TRUE(part_file_made());
    *flag = true;
    const bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    service.release_stalls();  // lets a load that missed the flag end all the same
    EXPECT_TRUE(ended);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Stopped);
    EXPECT_EQ(on_drive(), (std::map<std::string, std::string>{{"notes.txt", "the user's"}}));
    EXPECT_TRUE(sink.events.empty());
    EXPECT_TRUE(swept.empty());
  }
}

// Only the file the load made is removed: an entry that took the temporary file's place while the
// design downloaded (a file of the user's, or a link to a file off the drive) stays as it is.
TEST_F(UsbLoadTest, AnEntryInThePlaceOfTheTemporaryFileIsNotRemoved) {
  test::TempDir outside;
  const fs::path victim = outside.write("victim", "keep me");
  struct Case {
    const char* what;
    std::function<void()> put;  // puts the entry at "a.pes.part"
    std::string left;
  };
  const std::vector<Case> cases{
      {"the user's file", [&] { drive.write("a.pes.part", "the user's"); }, "the user's"},
      {"a link off the drive", [&] { fs::create_symlink(victim, drive / "a.pes.part"); },
       "-> " + victim.string()},
  };
  add("a", "a.pes", std::string(5000, 'p'));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.clear_faults();
    service.script(Endpoint::Get, {Fault::stall(0)});
    fs::remove_all(drive.path());
    fs::create_directory(drive.path());
    const UsbListing l = listing();
    auto running = std::async(std::launch::async, [&] { return load(l); });
    ASSERT_TRUE(part_file_made());
    fs::remove(drive / "a.pes.part");
    c.put();
    stop = true;
    const bool ended = running.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    service.release_stalls();
    EXPECT_TRUE(ended);
    auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Kind::Stopped);
    EXPECT_EQ(on_drive(), (std::map<std::string, std::string>{{"a.pes.part", c.left}}));
    EXPECT_EQ(test::read_file(victim), "keep me");
  }
}

// The temporary file's entry replaced while the design loads (by the user or another program): the
// load fails as not verified, whatever is there under the temporary name stays as it is, and
// nothing takes the design's name.
TEST_F(UsbLoadTest, ATemporaryFileReplacedDuringTheLoadIsNotNamed) {
  test::TempDir outside;
  const fs::path victim = outside.write("victim", "keep me");
  const std::string plain(5000, 'p');
  const std::string same_length(plain.size(), 'u');
  struct Case {
    const char* what;
    bool while_downloading;     // else just before the rename
    std::function<void()> put;  // puts an entry at "a.pes.part" once the load's file is removed
    std::map<std::string, std::string> left;
  };
  const std::vector<Case> cases{
      {"a file of the same length, while downloading",
       true,
       [&] { drive.write("a.pes.part", same_length); },
       {{"a.pes.part", same_length}}},
      {"a file of another length, before the rename",
       false,
       [&] { drive.write("a.pes.part", "the user's"); },
       {{"a.pes.part", "the user's"}}},
      {"a link off the drive, before the rename",
       false,
       [&] { fs::create_symlink(victim, drive / "a.pes.part"); },
       {{"a.pes.part", "-> " + victim.string()}}},
      {"nothing, before the rename", false, [] {}, {}},
  };
  add("a", "a.pes", plain);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service.clear_faults();
    fs::remove_all(drive.path());
    fs::create_directory(drive.path());
    sink.events.clear();
    const auto replace = [&] {
      fs::remove(drive / "a.pes.part");
      c.put();
    };
    const UsbListing l = listing();
    std::expected<LoadTotals, UsbError> result;
    if (c.while_downloading) {
      before_rename = nullptr;
      service.script(Endpoint::Get, {Fault::pause(0)});
      auto running = std::async(std::launch::async, [&] { return load(l); });
      const bool made = part_file_made();
      if (made) replace();
      service.release_stalls();
      ASSERT_TRUE(made);
      result = running.get();
    } else {
      before_rename = [&](const std::string&, const std::string&) { replace(); };
      result = load(l);
    }
    EXPECT_FALSE(result) << "the load reported success";
    if (!result) {
      EXPECT_EQ(result.error().kind, Kind::Verify);
      EXPECT_EQ(result.error().cause, "verify a.pes: the temporary file was replaced");
    }
    EXPECT_EQ(on_drive(), c.left);
    EXPECT_EQ(test::read_file(victim), "keep me");
    EXPECT_TRUE(sink.events.empty());
  }
}

#ifdef LV_TEST_HOOKS
// The drive or the design's folder gone or failing when the written file is looked up before the
// rename (the temporary file's entry, the file itself for its length, the folder, or its listing
// once a name was taken): the load ends as gone (the drive was unplugged or stopped answering),
// not as a file that did not check, and removes nothing it cannot tell is its own.
TEST_F(UsbLoadTest, ADriveGoneOrFailingBeforeTheRenameIsGone) {
  struct Case {
    const char* what;
    bool remove_folder;  // the design's folder (with the one above it) goes just before the rename
    bool name_taken;     // the user's file takes the design's name just before the rename
    std::map<std::string, int> errors;  // these look-ups (see usb_load_hooks) fail so
    std::string checked;                // what the failed check names
    int error;                          // and its error
    std::map<std::string, std::string> left;
  };
  const std::string part = "Instructions/Spring/Guide.pdf.part";
  const std::string named = "Instructions/Spring/Guide.pdf";
  const std::vector<Case> cases{
      {"the design's folder removed", true, false, {}, part, ENOENT, {}},
      {"the entry, EIO", false, false, {{"entry", EIO}}, part, EIO, {{part, "guide"}}},
      {"the entry, ENODEV", false, false, {{"entry", ENODEV}}, part, ENODEV, {{part, "guide"}}},
      {"the entry, ENXIO", false, false, {{"entry", ENXIO}}, part, ENXIO, {{part, "guide"}}},
      {"the entry, ESTALE", false, false, {{"entry", ESTALE}}, part, ESTALE, {{part, "guide"}}},
      {"the entry, ENOTCONN", false, false, {{"entry", ENOTCONN}}, part, ENOTCONN, {{part, "guide"}}},
      {"the file (its length), EIO", false, false, {{"file", EIO}}, part, EIO, {{part, "guide"}}},
      {"the file (its length), ENOTCONN",
       false,
       false,
       {{"file", ENOTCONN}},
       part,
       ENOTCONN,
       {{part, "guide"}}},
      {"the folder, EIO, with no entry",
       false,
       false,
       {{"entry", ENOENT}, {"folder", EIO}},
       part,
       EIO,
       {{part, "guide"}}},
      {"the listing, EIO, with the name taken",
       false,
       true,
       {{"listing", EIO}},
       "folder Instructions/Spring",
       EIO,
       {{named, "the user's"}}},
  };
  add("a", "Guide.pdf", "guide");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(drive.path());
    fs::create_directory(drive.path());
    sink.events.clear();
    before_rename = [&](const std::string&, const std::string&) {
      if (c.remove_folder) fs::remove_all(drive / "Instructions");
      if (c.name_taken) drive.write(named, "the user's");
    };
    usb_load_hooks::lookup_error = [&](std::string_view what, const std::string& name) {
      const auto e = c.errors.find(std::string(what));
      return name == "Guide.pdf.part" && e != c.errors.end() ? e->second : 0;
    };
    auto result = load(listing(), "brother", true);
    usb_load_hooks::lookup_error = nullptr;
    ASSERT_FALSE(result) << "the load reported success";
    EXPECT_EQ(result.error().kind, Kind::Gone) << result.error().cause;
    EXPECT_EQ(result.error().cause, "check " + c.checked + ": " + std::system_category().message(c.error));
    EXPECT_EQ(on_drive(), c.left);
    EXPECT_TRUE(sink.events.empty());
  }
}
#endif

TEST_F(UsbLoadTest, UnknownProfileAfterTheListing) {
  add("a", "a.pes", "1");
  auto result = load(listing(), "Brother");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, Kind::UnknownProfile);
  EXPECT_TRUE(stop.load());  // not cleared: nothing was planned
}

#ifdef LV_USB_LOAD_CHILD
// Runs the child and returns its output, or nullopt when the system does not allow its set-up.
// `skipped` receives the exit status of a child that could not set up (77, or 78 for FAT).
std::optional<std::string> run_child(const char* mode, int* skipped = nullptr) {
  FILE* p = ::popen((std::string(LV_USB_LOAD_CHILD) + " " + mode).c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 77 || WEXITSTATUS(status) == 78)) {
    if (skipped != nullptr) *skipped = WEXITSTATUS(status);
    return std::nullopt;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// The design that did not fit leaves no temporary file behind; those before it keep their names.
TEST(UsbLoadDrive, FullDriveIsFullAndLeavesNoTemporaryFile) {
  auto out = run_child("full");
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*out, "full\na.pes\n");
}

// Once the user has deleted a file to make room, the same load again fits, under the design's own
// name: the failed one kept neither the name nor the space.
TEST(UsbLoadDrive, ADesignThatDidNotFitLandsOnceThereIsRoom) {
  auto out = run_child("full-then-room");
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*out, "full\nphoto.jpg\nok {\"written\":1,\"renamed\":0,\"verified\":1}\na.pes\n");
}

TEST(UsbLoadDrive, FileTooLargeForTheFileSystemIsFull) {
  auto out = run_child("efbig");
  if (!out) GTEST_SKIP() << "no file size limit here";
  EXPECT_EQ(*out, "full\n");
}

// Files of two planned names appear just before the designs get them (see the child).
constexpr const char* kTakenOutcome =
    "ok {\"written\":4,\"renamed\":4,\"verified\":4}\nRose-2.bmp=Rose.bmp bytes\nRose-2.exp=Rose.exp bytes\n"
    "Rose-2.inf=Rose.inf bytes\nRose.inf=the user's\nTulip-2.art=Tulip.art bytes\nTulip.art=the user's\n";

TEST(UsbLoadDrive, NameTakenAfterThePlanOnTmpfs) {
  auto out = run_child("taken-tmpfs");
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*out, kTakenOutcome);
}

// On the kernel's FAT driver, or where the kernel has none, on FAT through FUSE (fusefat).
TEST(UsbLoadDrive, NameTakenAfterThePlanOnFat) {
  int skipped = 0;
  auto out = run_child("taken-vfat", &skipped);
  if (skipped == 78)
    GTEST_SKIP() << "no FAT file system can be mounted here: no vfat driver or loop device in this "
                    "kernel, and no FUSE (/dev/fuse) or no fusefat";
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*out, kTakenOutcome);
}

// A FUSE drive whose file system program ends just before the first design gets its name: every
// call on the drive fails (ENOTCONN), and the load is gone, not a design that did not check.
TEST(UsbLoadDrive, AFuseDriveGoneBeforeTheRenameIsGone) {
  int skipped = 0;
  auto out = run_child("fuse-gone", &skipped);
  if (skipped == 78) GTEST_SKIP() << "no FUSE (/dev/fuse) or no fusefat here";
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*out, "gone\n");
}

#ifdef LV_TEST_HOOKS
// A FUSE drive whose file system program ends at each step of a design's write, from the middle
// of the copy to the flush of the folder after the rename: the load is gone every time, never a
// design that did not check, and the user's files on the drive are as they were.
TEST(UsbLoadDrive, AFuseDriveThatStopsAtEachStepOfTheWriteIsGone) {
  int skipped = 0;
  auto out = run_child("fuse-stops", &skipped);
  if (skipped == 78) GTEST_SKIP() << "no FUSE (/dev/fuse) or no fusefat here";
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  std::string expected;
  for (const char* step : {"mid-copy", "flush", "closed", "rename", "flush folder"})
    expected += std::string(step) + ": gone\nnotes.txt=the user's notes\nDesigns/old.pes=the user's design\n";
  EXPECT_EQ(*out, expected);
}
#endif

TEST(UsbLoadDrive, UnpluggedDriveIsGoneAndNothingLandsInTheMountFolder) {
  auto out = run_child("unplug");
  if (!out) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(*out, "gone\n");
}
#endif

}  // namespace
}  // namespace lv
