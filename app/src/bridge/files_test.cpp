/*
 * Checks the way of a handed-over file from name header and body to a saved file or a print job.
 * The decoding tests feed raw headers and bodies to `decode_file_payload` and compare the cleaned
 * name or the error. The write tests use real files in a temporary folder and look at content,
 * mode, owner and leftovers. The save and print tests run the whole command against a `FakeApp`,
 * whose dialogs take answers queued beforehand and record what was asked, so answers must be
 * queued before the call.
 */
#include "bridge/files.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_app.hpp"
#include "temp_dir.hpp"

namespace lv::bridge {
namespace {

namespace fs = std::filesystem;
using shell::DialogAnswer;
using shell::Json;

// Starts with the five bytes "%PDF-" that the content check wants; the shorter "%PDF" is a refused
// case below.
const std::string kPdf = "%PDF-1.4\n%%EOF\n";
// The explicit length 8 takes the whole PNG signature; the refused case below uses the same
// literal with length 7, one byte short.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

// One row of the decoding table. Which alternative `expected` holds decides whether the row must
// succeed or fail.
struct DecodeCase {
  std::optional<std::string> header;
  std::string body;
  std::variant<std::string, PageError> expected;  // the name, or the error
};

// Rows with a name check cleaning, the others refusal. In `q"*<>\|` six forbidden characters
// become six dashes. In `a%09b%7F%C2%85` the tab turns into a space and the two control characters
// at the end leave nothing. Spaces and dots around `x` go, Unicode spaces included, and an
// extension in any letter case comes out in lower case. A stem that is empty after cleaning is
// refused even with good content.
TEST(DecodeFilePayload, NamesKindsAndContent) {
  const std::vector<DecodeCase> cases = {
      {"Report%20%E2%9C%93.PDF", kPdf, "Report \u2713.pdf"},
      {"a/b:c?.png", kPng, "a-b-c-.png"},
      {"q\"*<>\\|.txt", "x", "q------.txt"},
      {"..hidden.txt", "hi", "hidden.txt"},
      {"a%09b%7F%C2%85.txt", "x", "a b.txt"},
      {"%C2%A0%E3%80%80 .. x %E2%80%A8.TxT", "x", "x.txt"},
      {"pic.PnG", kPng, "pic.png"},
      {"   .pdf", kPdf, PageError::invalid},
      {".pdf", kPdf, PageError::invalid},
      {"notes.md", "x", PageError::invalid},
      {"file.", "x", PageError::invalid},
      {"x%4", kPdf, PageError::invalid},
      {"x%zz.pdf", kPdf, PageError::invalid},
      {"%FF.pdf", kPdf, PageError::invalid},
      {std::nullopt, kPdf, PageError::invalid},
      {"a.png", kPdf, PageError::invalid},
      {"a.pdf", "%PDF", PageError::invalid},
      {"a.png", std::string("\x89PNG\r\n\x1a", 7), PageError::invalid},
      {"a.txt", std::string("a\0b", 3), PageError::invalid},
      {"a.txt", "\xC3\x28", PageError::invalid},
      {"a.pdf", "", PageError::too_big},
      {"a.md", "", PageError::invalid},  // the name is judged before the size
      {"a.pdf", "not a pdf", PageError::invalid},
  };
  for (const auto& c : cases) {
    // Names the header of the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.header.value_or("<none>"));
    const auto got = decode_file_payload(c.header, c.body);
    if (const auto* name = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->name, *name);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), std::get<PageError>(c.expected));
    }
  }
}

// The limit itself is allowed: 64 * 1024 * 1024 = 67108864 bytes pass and one more fails.
TEST(DecodeFilePayload, SizeLimitsComeBeforeTheContentCheck) {
  std::string body(kMaxFileBytes, 'x');
  // Five bytes replace five, so the body stays exactly at the limit.
  body.replace(0, 5, "%PDF-");
  EXPECT_TRUE(decode_file_payload("a.pdf", body).has_value());
  body.push_back('x');
  EXPECT_EQ(decode_file_payload("a.pdf", body).error(), PageError::too_big);
  body[0] = 'x';  // no longer a PDF, but still too big
  EXPECT_EQ(decode_file_payload("a.pdf", body).error(), PageError::too_big);
}

// The stem is counted in characters, not bytes, so a cut never splits a UTF-8 sequence.
TEST(DecodeFilePayload, StemKeeps116CharactersThenTrimsItsEnd) {
  std::string e_acute;
  for (int i = 0; i < 200; ++i) e_acute += "\xC3\xA9";
  // Each é takes two bytes, so 116 kept characters are 232 bytes. The header is raw UTF-8 here,
  // which the decoder takes as well as percent-encoding.
  EXPECT_EQ(decode_file_payload(e_acute + ".txt", "x")->name, e_acute.substr(0, 232) + ".txt");
  // The decoded stem has 115 + 1 + 10 = 126 characters. The cut at 116 leaves the space as the
  // last one, and trimming after the cut removes it, which gives 115 letters.
  const std::string spaced = std::string(115, 'a') + "%20" + std::string(10, 'b') + ".pdf";
  EXPECT_EQ(decode_file_payload(spaced, kPdf)->name, std::string(115, 'a') + ".pdf");
}

// Each map is a temporary that lives until the end of its statement, so the returned view is
// compared right there and not kept in a variable.
TEST(NameHeader, OnlyVisibleAsciiAndTabAreText) {
  EXPECT_EQ(name_header({{"x-lv-name", "a\tb.txt"}}), "a\tb.txt");
  EXPECT_EQ(name_header({{"x-lv-name", "\xC3\xA9.txt"}}), std::nullopt);
  EXPECT_EQ(name_header({{"x-lv-name", "a\n.txt"}}), std::nullopt);
  EXPECT_EQ(name_header({{"other", "a.txt"}}), std::nullopt);
}

// Only the last component counts, so the dot in `/d.x` is no extension. A name that is just `.pdf`
// has none either, and `Design.` ends in an empty one, which is why the result has two dots.
TEST(SaveTarget, AppendsTheExtensionUnlessTheNameHasIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/d/Design", "/d/Design.pdf"},         {"/d/Design.PDF", "/d/Design.PDF"},
      {"/d/Design.png", "/d/Design.png.pdf"}, {"/d/.pdf", "/d/.pdf.pdf"},
      {"/d.x/Design", "/d.x/Design.pdf"},     {"/d/Design.", "/d/Design..pdf"},
  };
  for (const auto& [chosen, want] : cases)
    EXPECT_EQ(save_target(chosen, FileKind::pdf), fs::path(want)) << chosen;
}

TEST(WriteFileAtomically, CreatesReplacesAndFollowsAFinalLink) {
  test::TempDir dir;
  const fs::path target = dir / "a.txt";
  ASSERT_TRUE(write_file_atomically(target, "one").has_value());
  EXPECT_EQ(test::read_file(target), "one");

  // The replacement keeps the mode, and the owner and group where this user may give them.
  const bool root = ::geteuid() == 0;
  // Only root may give a file to another user. For anyone else the owner checks below compare the
  // user's own ids.
  if (root) {
    ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
  }
  ::chmod(target.c_str(), 0640);
  struct stat before {};
  ASSERT_EQ(::stat(target.c_str(), &before), 0);
  ASSERT_TRUE(write_file_atomically(target, "two").has_value());
  EXPECT_EQ(test::read_file(target), "two");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The new file exists beside the old one until the rename, so the two cannot share an inode
  // number; an equal number would mean the old file was written in place.
  EXPECT_NE(st.st_ino, before.st_ino) << "replaced, not rewritten";
  // The mask drops the file type bits that `st_mode` also carries.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, before.st_uid);
  EXPECT_EQ(st.st_gid, before.st_gid);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
  }

  fs::create_directory(dir / "real");
  const fs::path real = dir.write("real/b.txt", "old");
  // The link's target is relative and is resolved from the link's folder, not from the working
  // directory, so the writer has to follow it the same way.
  fs::create_symlink("real/b.txt", dir / "link.txt");
  ASSERT_TRUE(write_file_atomically(dir / "link.txt", "new").has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
  EXPECT_EQ(test::read_file(real), "new");

  // The four entries are `a.txt`, `real`, `real/b.txt` and `link.txt`. The walk is recursive
  // because the write through the link makes its new file in `real`.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u) << "no leftover temporary files";
}

TEST(WriteFileAtomically, AFailedWriteLeavesTheOldFileWhole) {
  test::TempDir dir;
  const fs::path target = dir.write("a.txt", "old content");

  // Files may grow to 1 KiB only: the write of 8 KiB fails half way.
  ::signal(SIGXFSZ, SIG_IGN);
  // Going over the size limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored the write returns an error instead, and that is the road under test.
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered; the hard limit stays, so the process may raise the soft one
  // again.
  small.rlim_cur = 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const auto written = write_file_atomically(target, std::string(8192, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);

  // The limit holds for the whole process, so it is restored before the first assertion that could
  // leave the test early.
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(test::read_file(target), "old content");
  // The one entry is `a.txt`: the half-written new file has been removed.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // A folder in the way cannot be replaced either.
  fs::create_directory(dir / "folder.txt");
  EXPECT_FALSE(write_file_atomically(dir / "folder.txt", "x").has_value());
  // `a.txt` and `folder.txt` remain; the refused rename left no new file behind either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 2);
}

// Root may create files anywhere: the writes then run as another user, in a child process.
TEST(WriteFileAtomically, WhereNoNewFileMayBeMadeAWritableFileIsWrittenInPlace) {
  test::TempDir dir;
  const bool root = ::geteuid() == 0;
  // Root passes the permission checks this test is about, so under root the files are given to
  // this other id and the child switches to it.
  const uid_t user = root ? 65534 : ::geteuid();
  const gid_t group = root ? 65534 : ::getegid();
  struct Case {
    const char* name;
    std::optional<mode_t> mode;  // the existing file's mode; nothing: no file
    bool saved;
  };
  // A file of mode 0444 refuses writing even to its owner, so the fallback has nothing to open. A
  // missing file cannot be made in a locked folder.
  const std::vector<Case> cases = {
      {"writable.txt", 0644, true}, {"locked.txt", 0444, false}, {"new.txt", {}, false}};
  for (const auto& c : cases) {
    if (!c.mode) continue;
    const fs::path p = dir.write(c.name, "the old, longer content");
    ASSERT_EQ(::chown(p.c_str(), user, group), 0);
    ASSERT_EQ(::chmod(p.c_str(), *c.mode), 0);
  }
  // The files must exist before this point. The read and search bits for others stay set, so the
  // child's user can still reach the files inside.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);  // nobody may add a file here, the owner included

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group goes first: once the user id is no longer root's, changing the group would be
    // refused. The child leaves through `_exit`, so it runs no destructors and does not delete the
    // folder the parent still needs.
    if (root && (::setgid(group) != 0 || ::setuid(user) != 0)) ::_exit(2);
    std::string results;
    // One character per case in table order, which the parent reads back by index.
    for (const auto& c : cases) results += write_file_atomically(dir / c.name, "new").has_value() ? '1' : '0';
    ::_exit(::write(fds[1], results.data(), results.size()) == static_cast<ssize_t>(results.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  // The parent has closed its own write end, so a child that dies early ends the read with 0 bytes
  // instead of leaving it waiting.
  char got[8] = {};
  const ssize_t n = ::read(fds[0], got, sizeof got);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::chmod(dir.path().c_str(), 0700);
  // The child is reaped and the folder writable again before any check can leave the test, so the
  // folder's content can be deleted. A short count means the child failed before it reported.
  ASSERT_EQ(n, static_cast<ssize_t>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(got[i] == '1', c.saved) << c.name;
    if (c.mode) {
      // The new text is shorter than the old, so an equal comparison also proves that the in-place
      // write cut off the old tail.
      EXPECT_EQ(test::read_file(dir / c.name), c.saved ? "new" : "the old, longer content") << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir / "new.txt"));
}

TEST(DownloadsFolder, HomeThenTheAccountsHome) {
  // Both helpers return a fixed answer; the variable's name is ignored. An empty HOME counts like
  // an unset one.
  const auto env = [](std::optional<std::string> home) { return [home](const char*) { return home; }; };
  const auto account = [](std::optional<std::string> home) { return [home] { return home; }; };
  EXPECT_EQ(downloads_folder(env("/h"), account("/acct")), fs::path("/h/Downloads"));
  EXPECT_EQ(downloads_folder(env(""), account("/acct")), fs::path("/acct/Downloads"));
  EXPECT_EQ(downloads_folder(env(std::nullopt), account("/acct")), fs::path("/acct/Downloads"));
  EXPECT_EQ(downloads_folder(env(std::nullopt), account(std::nullopt)), std::nullopt);
}

// Runs one `file_save` and keeps its reply. The `spawn` passed in calls the write at once on the
// same thread, so the tests can read `answer` straight after `save`. The reply captures `this`, so
// the object must outlive the call.
struct SaveRun {
  shell::FakeApp app;
  std::optional<PageResult> answer;
  void save(std::optional<std::string> body, std::string name) {
    file_save(
        app, std::move(body), {{"x-lv-name", name}}, [](std::function<void()> f) { f(); },
        [this](PageResult r) { answer = std::move(r); });
  }
};

// The expected reply. Without a name the key is still there and holds null, which is how a
// cancelled save looks.
Json named(std::optional<std::string> name) {
  Json j = Json::object();
  j["name"] = name ? Json(*name) : Json(nullptr);
  return j;
}

TEST(FileSave, ShowsTheSavePanelAndWritesTheChosenFile) {
  test::TempDir dir;
  test::ScopedEnv home("HOME", dir.path().string());
  SaveRun run;
  // The chosen path has no extension, so the file and the reply below must both carry the name
  // with ".pdf" added.
  run.app.fake_dialogs.file_answers.push_back(DialogAnswer::chosen(dir / "Design"));
  run.save(kPdf, "Design.pdf");

  ASSERT_EQ(run.app.fake_dialogs.file_requests.size(), 1u);
  const auto& req = run.app.fake_dialogs.file_requests[0];
  EXPECT_EQ(req.kind, "save_file");
  EXPECT_EQ(req.dialog.title, "Save");
  EXPECT_EQ(req.dialog.default_name, "Design.pdf");
  ASSERT_EQ(req.dialog.filters.size(), 1u);
  EXPECT_EQ(req.dialog.filters[0].name, "PDF document");
  EXPECT_EQ(req.dialog.filters[0].extensions, std::vector<std::string>{"pdf"});
  // The folder follows from HOME alone: nothing creates `Downloads` in this test.
  EXPECT_EQ(req.dialog.start_folder, dir / "Downloads");
  EXPECT_EQ(req.dialog.parent, "main");

  ASSERT_TRUE(run.answer && run.answer->has_value());
  EXPECT_EQ(**run.answer, named("Design.pdf"));
  EXPECT_EQ(test::read_file(dir / "Design.pdf"), kPdf);
  EXPECT_TRUE(run.app.fake_dialogs.messages.empty());
}

// Each row starts with an old `Design.pdf` in a fresh folder. The overwrite question comes when
// the added extension leads to an existing file: `Design` becomes `Design.pdf`. A refusal there
// answers like a cancel.
TEST(FileSave, Roads) {
  struct Case {
    const char* what;
    std::optional<DialogAnswer> answer;  // relative path names are below the test folder
    std::optional<std::string> chosen;
    std::optional<bool> replace;  // the answer to the overwrite question, when one is expected
    std::variant<Json, PageError> expected;
    std::optional<std::pair<std::string, std::string>> file_after;
  };
  const std::vector<Case> cases = {
      {"keeps Design.PDF", std::nullopt, "Design.PDF", std::nullopt, named("Design.PDF"),
       std::pair{"Design.PDF", kPdf}},
      {"cancel", DialogAnswer::cancel(), std::nullopt, std::nullopt, named(std::nullopt),
       std::pair{"Design.pdf", "old"}},
      {"no answer", DialogAnswer::none(), std::nullopt, std::nullopt, PageError::invalid,
       std::pair{"Design.pdf", "old"}},
      {"replace refused", std::nullopt, "Design", false, named(std::nullopt), std::pair{"Design.pdf", "old"}},
      {"replace accepted", std::nullopt, "Design", true, named("Design.pdf"), std::pair{"Design.pdf", kPdf}},
      {"folder missing", std::nullopt, "missing/Design", std::nullopt, PageError::write_failed, std::nullopt},
      {"non-file address", DialogAnswer::address("sftp://host/Design.pdf"), std::nullopt, std::nullopt,
       PageError::write_failed, std::pair{"Design.pdf", "old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    dir.write("Design.pdf", "old");
    SaveRun run;
    // A row without `answer` must set `chosen`, which is read here unchecked.
    run.app.fake_dialogs.file_answers.push_back(c.answer ? *c.answer : DialogAnswer::chosen(dir / *c.chosen));
    if (c.replace) run.app.fake_dialogs.message_answers.push_back(*c.replace);
    run.save(kPdf, "Design.pdf");

    ASSERT_TRUE(run.answer);
    if (const auto* json = std::get_if<Json>(&c.expected)) {
      ASSERT_TRUE(run.answer->has_value());
      EXPECT_EQ(**run.answer, *json);
    } else {
      ASSERT_FALSE(run.answer->has_value());
      EXPECT_EQ(run.answer->error(), std::get<PageError>(c.expected));
    }
    // Also catches a question asked where none was expected.
    ASSERT_EQ(run.app.fake_dialogs.messages.size(), c.replace ? 1u : 0u);
    if (c.replace) {
      EXPECT_EQ(run.app.fake_dialogs.messages[0].parent, "main");
      EXPECT_TRUE(run.app.fake_dialogs.messages[0].cancel_label.has_value());
    }
    if (c.file_after) {
      EXPECT_EQ(test::read_file(dir / c.file_after->first), c.file_after->second);
    }
    // An absent `replace` compares unequal to true, so the old file must survive in every row but
    // the accepted one.
    EXPECT_EQ(test::read_file(dir / "Design.pdf"), c.replace == true ? kPdf : "old");
  }
}

// One run serves all three requests: each reply overwrites the last, and the final check covers
// the panels of all of them.
TEST(FileSave, RefusedRequestsShowNoPanel) {
  SaveRun run;
  run.save(std::nullopt, "Design.pdf");  // a JSON body
  EXPECT_EQ(run.answer->error(), PageError::invalid);
  run.save("", "Design.pdf");
  EXPECT_EQ(run.answer->error(), PageError::too_big);
  run.save(kPdf, "Design.md");
  EXPECT_EQ(run.answer->error(), PageError::invalid);
  EXPECT_TRUE(run.app.fake_dialogs.file_requests.empty());
}

TEST(FilePrint, HandsPdfDocumentsToThePrintDialogOfTheMainWindow) {
  // No error in a row means that the reply is null.
  const std::vector<std::pair<shell::PrintOutcome, std::optional<PageError>>> cases = {
      {shell::PrintOutcome::opened, std::nullopt},
      {shell::PrintOutcome::no_window, PageError::invalid},
      {shell::PrintOutcome::busy, PageError::print_busy},
      {shell::PrintOutcome::failed, PageError::print_failed},
  };
  for (const auto& [outcome, error] : cases) {
    shell::FakeApp app;
    app.fake_dialogs.print_outcomes.push_back(outcome);
    std::optional<PageResult> answer;
    file_print(app, kPdf, {{"x-lv-name", "Report.PDF"}}, [&](PageResult r) { answer = std::move(r); });
    ASSERT_EQ(app.fake_dialogs.print_jobs.size(), 1u);
    EXPECT_EQ(app.fake_dialogs.print_jobs[0].parent, "main");
    // The job's title is the stem of the cleaned name, without the extension.
    EXPECT_EQ(app.fake_dialogs.print_jobs[0].title, "Report");
    EXPECT_EQ(app.fake_dialogs.print_jobs[0].pdf, kPdf);
    ASSERT_TRUE(answer);
    if (error)
      EXPECT_EQ(answer->error(), *error);
    else
      EXPECT_EQ(answer->value(), Json(nullptr));
  }
}

// The picture and the text have valid content and are refused for their kind alone; an empty body
// is still `too_big`.
TEST(FilePrint, PicturesTextsAndBadRequestsAreNotPrinted) {
  const std::vector<std::tuple<std::optional<std::string>, std::string, PageError>> cases = {
      {kPng, "a.png", PageError::invalid},
      {"text", "a.txt", PageError::invalid},
      {std::nullopt, "a.pdf", PageError::invalid},
      {"", "a.pdf", PageError::too_big},
  };
  for (const auto& [body, name, error] : cases) {
    shell::FakeApp app;
    std::optional<PageResult> answer;
    file_print(app, body, {{"x-lv-name", name}}, [&](PageResult r) { answer = std::move(r); });
    EXPECT_TRUE(app.fake_dialogs.print_jobs.empty()) << name;
    EXPECT_EQ(answer->error(), error) << name;
  }
}

}  // namespace
}  // namespace lv::bridge
