/*
 * Drives the update flow against fakes and compares what it logs, shows, waits for and installs.
 * The fixture puts a scripted updater, a clock that does not wait and a real work gate under the
 * fake app's managed state; a test then calls a check, an offer or the loop on its own thread,
 * except for the one test about background checks. Log lines reach a global list through a sink
 * that the fixture sets and removes. Table tests repeat that set-up for each case or reset the
 * parts they touch, since the app and its stored update live for the whole test.
 */
#include "update/update.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "base/logging.hpp"
#include "base/work_gate.hpp"
#include "fake_app.hpp"

namespace lv::update {
namespace {

using namespace std::chrono_literals;
using shell::MessageKind;

// Log lines as written, without the time stamp.
std::mutex g_log_mutex;
// Filled by `capture` and emptied by the fixture's `SetUp`; read it through `UpdateFlow::lines()`,
// which copies it under the mutex, since a check may log from another thread.
std::vector<std::string> g_lines;
// Formats without a time, then cuts the fixed "<unknown time> " prefix and the last character, the
// line's end. What remains starts with the level padded to five characters, which is why expected
// lines begin with " INFO" or " WARN" but "ERROR" has no space in front.
void capture(log::Level level, std::string_view message, std::span<const log::Field> fields) {
  std::string line = log::format_line(std::nullopt, level, message, fields);
  line.erase(0, std::string_view("<unknown time> ").size());
  line.pop_back();
  std::lock_guard lock(g_log_mutex);
  g_lines.push_back(std::move(line));
}

// An updater whose results are set in advance and whose calls are counted. By default a check
// finds no update, while download, install and restart succeed, so a test sets just what differs.
class FakeUpdater : public Updater {
 public:
  std::expected<std::optional<UpdateDescription>, std::string> check_result =
      std::optional<UpdateDescription>();
  // Sizes of the pieces a download delivers, in order: {3, 4} gives two progress calls and seven
  // bytes in all.
  std::vector<std::size_t> pieces;
  std::optional<std::uint64_t> total;
  std::expected<void, std::string> download_end;  // after the pieces
  std::expected<void, std::string> install_result;
  // A text here is the reason the restart failed. The real restart would not return on success;
  // this one does, so the flow's code after it runs in the tests.
  std::optional<std::string> restart_result;  // nothing: restarting
  int checks = 0, downloads = 0, installs = 0, restarts = 0;
  // The gate to look at during an install; when null, `installing_seen` stays false.
  std::shared_ptr<WorkGate> gate;
  bool installing_seen = false;
  std::function<void()> during_install;

  std::expected<std::optional<UpdateDescription>, std::string> check() override {
    ++checks;
    return check_result;
  }
  std::expected<std::string, std::string> download(const UpdateDescription&,
                                                   const DownloadProgress& progress) override {
    ++downloads;
    std::string bytes;
    for (const auto p : pieces) {
      bytes.append(p, 'b');
      // Reports the size of this piece, not the sum so far; adding up is the flow's part.
      progress(p, total);
    }
    if (!download_end) return std::unexpected(download_end.error());
    return bytes;
  }
  std::expected<void, std::string> install(const UpdateDescription&, std::string_view,
                                           const MayProceed& may) override {
    ++installs;
    // Read before the hook and before `may`, so it tells whether the flow had already marked the
    // gate as installing when it called here.
    installing_seen = gate && gate->snapshot().installing;
    // The hook runs before permission is asked, so work that managed to begin in it could still
    // turn the install down.
    if (during_install) during_install();
    if (!may()) return std::unexpected(std::string("work started"));
    return install_result;
  }
  std::optional<std::string> restart(const MayProceed&) override {
    ++restarts;
    return restart_result;
  }
};

// What runs while the offer tests the work.
enum class Work { none, import, usb, both };

// Dialogs that run a hook as each box is shown, before it is answered.
class HookedDialogs : public shell::FakeDialogs {
 public:
  // `index` is the number of boxes recorded before this one, so the first box is 0. Changing the
  // gate here acts as if work began or ended while the user was looking at the box.
  std::function<void(std::size_t index)> on_show;
  void message(shell::MessageDialog dialog, std::function<void(bool)> done) override {
    if (on_show) on_show(messages.size());
    FakeDialogs::message(std::move(dialog), std::move(done));
  }
};
class TestApp : public shell::FakeApp {
 public:
  HookedDialogs hooked;
  shell::Dialogs& dialogs() override { return hooked; }
};

// A clock whose waits take no time and run a hook.
class TestClock : public Clock {
 public:
  std::vector<Duration> slept;
  std::function<void(std::size_t index)> on_sleep;
  TimePoint now() override { return {}; }
  void sleep_for(Duration d) override {
    // Runs before the wait is recorded: `index` counts from 0, and a hook that throws leaves its
    // own wait out of `slept`.
    if (on_sleep) on_sleep(slept.size());
    slept.push_back(d);
  }
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t) override { return lo; }
};

// The update the tests find: 1.1.1 is running and 1.2.0 is on offer. The expected log lines and
// box texts repeat these numbers, so change them together.
UpdateDescription description() {
  UpdateDescription d;
  d.current_version = "1.1.1";
  d.new_version = "1.2.0";
  return d;
}

// Written out in full rather than built from the flow's own code, so a change of wording there
// makes the tests fail until it is repeated here.
const char* kOfferText =
    "Version 1.2.0 is downloaded and ready. Loomvault closes and opens again, which takes a few seconds. "
    "Your library "
    "is safe in your account.";
const char* kCheckFailedText =
    "Loomvault couldn't check for a new version right now. Check that this computer is online, then choose "
    "Help > "
    "Check for updates again.";

// One message box reduced to what the tests compare. `buttons` joins the labels with a slash, as
// in "Restart to update/Later", or holds one label when there is no cancel button; an empty
// `parent` means the box belongs to no window.
struct Shown {
  std::string title, text;
  MessageKind kind;
  std::string buttons;
  std::optional<std::string> parent;
  bool operator==(const Shown&) const = default;
};
// Lets a failed comparison print the boxes readably; a missing parent prints as "-".
std::ostream& operator<<(std::ostream& o, const Shown& s) {
  return o << "{" << s.title << " | " << s.text << " | " << static_cast<int>(s.kind) << " | " << s.buttons
           << " | " << s.parent.value_or("-") << "}";
}

const Shown kOffer{"A new version of Loomvault is ready", kOfferText, MessageKind::info,
                   "Restart to update/Later", "main"};
const Shown kUpToDate{"Loomvault is up to date", "You have the newest version, 1.1.1.", MessageKind::info,
                      "OK", "main"};
const Shown kCheckFailed{"Check for updates", kCheckFailedText, MessageKind::warning, "OK", "main"};
const Shown kInstallFailed{
    "Check for updates",
    "The new version couldn't be installed, so Loomvault keeps using this one. Choose Help > "
    "Check for updates to try again, or download Loomvault again from loomvault.example.",
    MessageKind::error, "OK", "main"};
// The box shown when the user agrees to restart while work is running; `phrase` names what is
// waited for, and the rest of the text is the same for an import and a USB drive.
Shown note(const char* phrase) {
  return {"A new version of Loomvault is ready",
          std::string("Loomvault will restart to update when ") + phrase +
              ". Nothing you are doing is interrupted.",
          MessageKind::info, "OK", "main"};
}

class UpdateFlow : public ::testing::Test {
 protected:
  TestApp app;
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  std::shared_ptr<UpdateServices> services = std::make_shared<UpdateServices>();
  std::shared_ptr<WorkGate> gate = std::make_shared<WorkGate>();
  // True while this fixture has a USB operation open in the gate, so that each successful begin
  // gets exactly one end.
  bool usb_counted = false;

  void SetUp() override {
    {
      std::lock_guard lock(g_log_mutex);
      g_lines.clear();
    }
    log::set_sink(capture);
    app.windows["main"].title = "Loomvault";
    // Reads the member at each call, so a test may replace `updater` and the flow gets the new
    // one.
    services->updater = [this]() -> std::expected<std::shared_ptr<Updater>, std::string> { return updater; };
    services->clock = clock;
    // The same gate the app gets below; with another one the fake could not see the install mark.
    updater->gate = gate;
    app.state().manage(services);
    app.state().manage(gate);
  }
  // Takes the sink away so that nothing logged after the test lands in `g_lines`.
  void TearDown() override { log::set_sink(nullptr); }

  // Marks the work as the bridge does; false when the gate refused some of it.
  bool set_work(Work w) {
    bool ok = gate->mark_import(w == Work::import || w == Work::both);
    const bool usb = w == Work::usb || w == Work::both;
    // The begin comes first in the expression so that it is tried even when the import was
    // refused. If it is refused itself, `usb_counted` stays false and no end follows.
    if (usb && !usb_counted) ok = (usb_counted = gate->begin_usb_work()) && ok;
    if (!usb && usb_counted) {
      gate->end_usb_work();
      usb_counted = false;
    }
    return ok;
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(g_log_mutex);
    return g_lines;
  }
  std::vector<Shown> shown() {
    std::vector<Shown> out;
    for (const auto& m : app.hooked.messages)
      out.push_back(
          {m.title, m.text, m.kind, m.ok_label + (m.cancel_label ? "/" + *m.cancel_label : ""), m.parent});
    return out;
  }
  std::shared_ptr<const DownloadedUpdate> downloaded() {
    auto s = update_state(app);
    std::lock_guard lock(s->mutex);
    return s->downloaded;
  }
  // Puts a record in place as if an earlier check had downloaded it; null makes the next check ask
  // the updater again.
  void store(std::shared_ptr<const DownloadedUpdate> d) {
    auto s = update_state(app);
    std::lock_guard lock(s->mutex);
    s->downloaded = std::move(d);
  }
};

// Each way a check can end, with its log lines and boxes. A manual check reports "up to date" and
// failures in a box, while a silent one just logs them; a downloaded update is offered in both.
TEST_F(UpdateFlow, CheckOutcomes) {
  enum class Kind { up_to_date, check_fails, no_updater, download_fails, downloaded };
  struct Case {
    Kind kind;
    bool manual;
    std::vector<std::string> lines;
    std::vector<Shown> shown;
  };
  const std::string found = " INFO update found, downloading current=1.1.1 new=1.2.0";
  const std::vector<Case> cases = {
      {Kind::up_to_date, true, {" INFO update check: up to date version=\"1.1.1\" manual=true"}, {kUpToDate}},
      {Kind::up_to_date, false, {" INFO update check: up to date version=\"1.1.1\" manual=false"}, {}},
      {Kind::check_fails, true, {" WARN update check failed error=offline manual=true"}, {kCheckFailed}},
      {Kind::check_fails, false, {" WARN update check failed error=offline manual=false"}, {}},
      {Kind::no_updater, true, {" WARN update check failed error=bad key manual=true"}, {kCheckFailed}},
      {Kind::download_fails,
       false,
       {found,
        " WARN update check failed error=Download request failed with status: 404 Not Found manual=false"},
       {}},
      {Kind::downloaded,
       true,
       {found, " INFO update downloaded and its signature verified new=1.2.0 bytes=7",
        " INFO update offer: Later"},
       {kOffer}},
      {Kind::downloaded,
       false,
       {found, " INFO update downloaded and its signature verified new=1.2.0 bytes=7",
        " INFO update offer: Later"},
       {kOffer}},
  };
  for (const auto& c : cases) {
    // Gives each pair its own number: a silent check that downloads is 4 * 2 + 0 = 8, a manual one
    // 9.
    SCOPED_TRACE(static_cast<int>(c.kind) * 2 + c.manual);
    TearDown();
    updater = std::make_shared<FakeUpdater>();
    app.hooked.messages.clear();
    // An update left from the case before would be offered at once and the updater never asked.
    store(nullptr);
    // Also puts back the normal updater factory, which the `no_updater` case below replaces.
    SetUp();
    if (c.kind == Kind::check_fails) updater->check_result = std::unexpected(std::string("offline"));
    if (c.kind == Kind::no_updater)
      services->updater = []() -> std::expected<std::shared_ptr<Updater>, std::string> {
        return std::unexpected(std::string("bad key"));
      };
    if (c.kind == Kind::download_fails || c.kind == Kind::downloaded) {
      updater->check_result = std::optional<UpdateDescription>(description());
      updater->pieces = {3, 4};
    }
    if (c.kind == Kind::download_fails)
      updater->download_end =
          std::unexpected(std::string("Download request failed with status: 404 Not Found"));
    app.hooked.message_answers = {false};  // "Later"

    check_for_update(app, c.manual);

    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(shown(), c.shown);
    // The flag must be clear after failures too; left set, it would make every later check return
    // without doing anything.
    EXPECT_FALSE(update_state(app)->checking.load());
    EXPECT_EQ(downloaded() != nullptr, c.kind == Kind::downloaded);
    if (c.kind == Kind::downloaded) {
      EXPECT_EQ(downloaded()->bytes, "bbbbbbb");
    }
  }
}

TEST_F(UpdateFlow, DownloadShowsWholePercentagesThenRestoresTheTitle) {
  struct Case {
    std::vector<std::size_t> pieces;
    std::optional<std::uint64_t> total;
    bool fails;
    std::vector<std::string> titles;
    std::vector<std::optional<double>> progress;
  };
  const std::string t = "main: Loomvault · Downloading the new version (";
  // With 1000 bytes announced, the sums 5, 10, 100, 101, 500, 1000 and 1100 give 0, 1, 10, 10, 50,
  // 100 and 100 %, hence five titles before the plain one. An unknown or zero total gives no
  // percentage, yet the title and the progress are still reset once, as they are after a failed
  // download.
  const std::vector<Case> cases = {
      // The first piece shows 0 %; pieces that keep the percentage change nothing; more bytes
      // than announced stay at 100 %.
      {{5, 5, 90, 1, 399, 500, 100},
       1000,
       false,
       {t + "0%)", t + "1%)", t + "10%)", t + "50%)", t + "100%)", "main: Loomvault"},
       {0.0, 0.01, 0.1, 0.5, 1.0, std::nullopt}},
      {{10, 10}, std::nullopt, false, {"main: Loomvault"}, {std::nullopt}},
      {{10, 10}, 0, false, {"main: Loomvault"}, {std::nullopt}},
      {{500}, 1000, true, {t + "50%)", "main: Loomvault"}, {0.5, std::nullopt}},
  };
  for (const auto& c : cases) {
    app.title_changes.clear();
    app.progress.clear();
    // Without this the second case would offer the first one's update and download nothing.
    store(nullptr);
    updater->check_result = std::optional<UpdateDescription>(description());
    updater->pieces = c.pieces;
    updater->total = c.total;
    updater->download_end = c.fails ? std::expected<void, std::string>(std::unexpected(std::string("broke")))
                                    : std::expected<void, std::string>();
    app.hooked.message_answers = {false};
    check_for_update(app, false);
    EXPECT_EQ(app.title_changes, c.titles);
    EXPECT_EQ(app.progress, c.progress);
    EXPECT_EQ(app.windows["main"].title, "Loomvault");
  }
}

// With no window `main`, the download still runs and ends in an offer; only the title and progress
// changes are left out.
TEST_F(UpdateFlow, WithoutMainNothingIsShownAndDialogsHaveNoParent) {
  app.windows.clear();
  updater->check_result = std::optional<UpdateDescription>(description());
  updater->pieces = {10};
  updater->total = 10;
  app.hooked.message_answers = {false};
  check_for_update(app, true);
  EXPECT_TRUE(app.title_changes.empty());
  EXPECT_TRUE(app.progress.empty());
  Shown offer = kOffer;
  offer.parent.reset();
  EXPECT_EQ(shown(), std::vector<Shown>{offer});
}

TEST_F(UpdateFlow, AHeldUpdateIsOfferedAgainWithoutAskingTheServer) {
  updater->check_result = std::optional<UpdateDescription>(description());
  updater->pieces = {1};
  app.hooked.message_answers = {false, false};
  check_for_update(app, false);
  // Holding this pointer keeps the first record alive, so the equality below means the very same
  // record and not a new one at a reused address.
  const auto held = downloaded();
  ASSERT_TRUE(held);
  check_for_update(app, true);
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(updater->downloads, 1);
  EXPECT_EQ(downloaded(), held);
  EXPECT_EQ(shown(), (std::vector<Shown>{kOffer, kOffer}));
  EXPECT_EQ(lines().back(), " INFO update offer: Later");
  EXPECT_EQ(lines().size(), 4u);  // found, downloaded, Later, Later
}

TEST_F(UpdateFlow, ACheckWhileAnotherRunsDoesNothing) {
  // Stands in for a check running elsewhere. The call must leave the flag set, because clearing it
  // belongs to the check that set it.
  update_state(app)->checking = true;
  check_for_update(app, true);
  EXPECT_EQ(updater->checks, 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(shown().empty());
  EXPECT_TRUE(update_state(app)->checking.load());
}

// Runs one offer per case through its boxes, waits, install and restart. Work found running after
// "Restart to update" leads to a note, then waits of 15 seconds until the gate is idle, then a
// fresh offer; the install starts only from an offer accepted while nothing runs.
TEST_F(UpdateFlow, OfferOutcomes) {
  struct Case {
    const char* name;
    // Answers in box order, notes and error boxes included.
    std::deque<bool> answers;
    Work work;                              // when the offer starts
    // Box 0 is the first offer, so box 1 is the first note. Work set here is in place before the
    // box is answered.
    std::map<std::size_t, Work> at_dialog;  // set as box n is shown
    // Wait 0 is the first 15-second pause; work cleared as it begins is seen as ended by the test
    // after it.
    std::map<std::size_t, Work> at_sleep;   // set as wait n begins
    bool work_during_install;
    std::expected<void, std::string> install;
    std::optional<std::string> restart;
    std::vector<std::string> lines;
    std::vector<Shown> shown;
    std::size_t sleeps;
    // `installed` expects one restart call, even one that fails. `kept` expects the record still
    // in the shared state; a failed install or restart drops it, so a later check downloads
    // afresh.
    bool installed, kept;
  };
  const std::string installing = " INFO installing the update new=1.2.0";
  const std::string restarting = " INFO update installed, restarting";
  const std::string later = " INFO update offer: Later";
  const std::string waits_import = " INFO update waits for a running job job=\"import\"";
  const Shown import_note = note("your designs have finished adding");
  // In the two-test case the import is still running at wait 0 and ends as wait 1 begins, so two
  // waits pass before box 2 repeats the offer. In the repeated case the import ends during box 1,
  // USB work starts during offer box 2 and ends during box 3, so a second note appears but nothing
  // is waited for.
  const std::vector<Case> cases = {
      {"later", {false}, Work::none, {}, {}, false, {}, {}, {later}, {kOffer}, 0, false, true},
      {"restart",
       {true},
       Work::none,
       {},
       {},
       false,
       {},
       {},
       {installing, restarting},
       {kOffer},
       0,
       true,
       true},
      {"import runs for two more tests",
       {true, true, false},
       Work::import,
       {},
       {{1, Work::none}},
       false,
       {},
       {},
       {waits_import, later},
       {kOffer, import_note, kOffer},
       2,
       false,
       true},
      {"usb ends while the note is open: no wait, then restart",
       {true, true, true},
       Work::usb,
       {{1, Work::none}},
       {},
       false,
       {},
       {},
       {" INFO update waits for a running job job=\"usb\"", installing, restarting},
       {kOffer, note("your USB drive is ready"), kOffer},
       0,
       true,
       true},
      {"import and usb: import named, usb waited for too",
       {true, true, false},
       Work::both,
       {},
       {{0, Work::none}},
       false,
       {},
       {},
       {waits_import, later},
       {kOffer, import_note, kOffer},
       1,
       false,
       true},
      {"a repeated offer may wait again",
       {true, true, true, true, false},
       Work::import,
       {{1, Work::none}, {2, Work::usb}, {3, Work::none}},
       {},
       false,
       {},
       {},
       {waits_import, " INFO update waits for a running job job=\"usb\"", later},
       {kOffer, import_note, kOffer, note("your USB drive is ready"), kOffer},
       0,
       false,
       true},
      {"install fails",
       {true, true},
       Work::none,
       {},
       {},
       false,
       std::unexpected(std::string("disk full")),
       {},
       {installing, "ERROR update install failed error=disk full"},
       {kOffer, kInstallFailed},
       0,
       false,
       false},
      {"new version does not start",
       {true, true},
       Work::none,
       {},
       {},
       false,
       {},
       "exec failed",
       {installing, restarting, "ERROR update install failed error=exec failed"},
       {kOffer, kInstallFailed},
       0,
       true,
       false},
      {"work asked for during the install does not begin",
       {true},
       Work::none,
       {},
       {},
       true,
       {},
       {},
       {installing, restarting},
       {kOffer},
       0,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    app.hooked.messages.clear();
    updater = std::make_shared<FakeUpdater>();
    clock->slept.clear();
    SetUp();
    app.hooked.message_answers = c.answers;
    set_work(c.work);
    app.hooked.on_show = [&](std::size_t n) {
      if (auto it = c.at_dialog.find(n); it != c.at_dialog.end()) set_work(it->second);
    };
    clock->on_sleep = [&](std::size_t n) {
      if (auto it = c.at_sleep.find(n); it != c.at_sleep.end()) set_work(it->second);
    };
    bool refused = false;
    // Asks for both kinds of work in the middle of the install; `refused` becomes true when the
    // gate turns down at least one.
    if (c.work_during_install) updater->during_install = [&] { refused = !set_work(Work::both); };
    updater->install_result = c.install;
    updater->restart_result = c.restart;
    auto record = std::make_shared<const DownloadedUpdate>(DownloadedUpdate{description(), "pkg"});
    store(record);

    offer_update(app, record);

    EXPECT_EQ(lines(), c.lines);
    EXPECT_EQ(shown(), c.shown);
    // Checks the number and the length of the waits at once: two sleeps must be exactly {15s,
    // 15s}.
    EXPECT_EQ(clock->slept, std::vector<Clock::Duration>(c.sleeps, 15s));
    EXPECT_EQ(updater->restarts, c.installed ? 1 : 0);
    if (updater->installs > 0) {
      EXPECT_TRUE(updater->installing_seen);
    }
    EXPECT_EQ(refused, c.work_during_install);
    // The mark must be gone however the offer ended, or the gate would go on refusing imports and
    // USB work.
    EXPECT_FALSE(gate->snapshot().installing);
    EXPECT_EQ(downloaded() == record, c.kept);
    // The hooks refer to this case's `c`, so they are removed before the loop moves on.
    app.hooked.on_show = nullptr;
    clock->on_sleep = nullptr;
    // The gate is shared by all cases; this closes any open USB operation and import before the
    // next one.
    set_work(Work::none);
  }
}

// This app has services but no work gate, so the flow falls back on a gate of its own and the
// accepted offer goes straight to install and restart.
TEST_F(UpdateFlow, WithoutAnApplicationStateNothingCountsAsRunning) {
  TestApp bare;
  bare.state().manage(services);
  bare.hooked.message_answers = {true};
  auto record = std::make_shared<const DownloadedUpdate>(DownloadedUpdate{description(), "pkg"});
  {
    auto s = update_state(bare);
    std::lock_guard lock(s->mutex);
    // Stored in `bare`'s own state, since an accepted offer installs only a record that is still
    // held there.
    s->downloaded = record;
  }
  offer_update(bare, record);
  EXPECT_EQ(updater->installs, 1);
  EXPECT_EQ(updater->restarts, 1);
}

// A box that cannot be shown drops its callback: the answer is "Later".
class DroppingDialogs : public shell::FakeDialogs {
 public:
  void message(shell::MessageDialog, std::function<void(bool)>) override {}
};
class NoDialogApp : public shell::FakeApp {
 public:
  DroppingDialogs dropping;
  shell::Dialogs& dialogs() override { return dropping; }
};

// The callback is destroyed without being called, and the offer must take that as a refusal
// instead of waiting for an answer that cannot come.
TEST_F(UpdateFlow, AnOfferWithoutAnswerIsLater) {
  NoDialogApp quiet;
  quiet.state().manage(services);
  auto record = std::make_shared<const DownloadedUpdate>(DownloadedUpdate{description(), "pkg"});
  offer_update(quiet, record);
  EXPECT_EQ(lines(), std::vector<std::string>{" INFO update offer: Later"});
  EXPECT_EQ(updater->installs, 0);
}

// Two offers can be open for one record. When the first one's install fails and drops it,
// accepting the second must end quietly: no install, no log line and no mark left on the gate.
TEST_F(UpdateFlow, ARecordDroppedByAFailedInstallIsNotInstalledAgain) {
  auto record = std::make_shared<const DownloadedUpdate>(DownloadedUpdate{description(), "pkg"});
  store(nullptr);  // the other offer's install failed
  app.hooked.message_answers = {true};
  offer_update(app, record);
  EXPECT_EQ(updater->installs, 0);
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(gate->snapshot().installing);
}

TEST_F(UpdateFlow, TheLoopWaitsTwentySecondsThenSixHoursAfterEachCheck) {
  struct Stop {};
  std::vector<int> checks_before_sleep;
  clock->on_sleep = [&](std::size_t index) {
    checks_before_sleep.push_back(updater->checks);
    // The loop has no end of its own here, so the hook throws at the third wait to get out. That
    // wait is not recorded, which leaves 20 s and 21600 s after two checks.
    if (index == 2) throw Stop{};
  };
  EXPECT_THROW(update_loop(app), Stop);
  EXPECT_EQ(clock->slept, (std::vector<Clock::Duration>{20s, 21600s}));
  EXPECT_EQ(checks_before_sleep, (std::vector<int>{0, 1, 2}));
  // Silent checks: logged, never shown.
  EXPECT_EQ(lines(),
            (std::vector<std::string>(2, " INFO update check: up to date version=\"1.1.1\" manual=false")));
  EXPECT_TRUE(app.hooked.messages.empty());
}

// Proves that the manual check runs off the caller's thread: its box blocks until `release` is
// set, which happens after `check_updates_now` has returned. Run on this thread, the check would
// hang here.
TEST_F(UpdateFlow, CheckUpdatesNowReturnsAtOnceAndChecksInTheBackground) {
  // The check cannot finish until its dialog is answered on this thread's terms.
  std::promise<void> release;
  auto released = release.get_future().share();
  class WaitingDialogs : public shell::FakeDialogs {
   public:
    std::shared_future<void> gate;
    std::atomic<int> shown{0};
    void message(shell::MessageDialog, std::function<void(bool)> done) override {
      gate.wait();
      ++shown;
      done(true);
    }
  };
  class WaitingApp : public shell::FakeApp {
   public:
    WaitingDialogs waiting;
    shell::Dialogs& dialogs() override { return waiting; }
  };
  WaitingApp background;
  std::vector<std::string> started;
  std::vector<std::thread> threads;
  // Keeps the threads so the test can join them; `started` records the name the flow gives the
  // work.
  services->start_thread = [&](std::string_view what, std::function<void()> body) {
    started.emplace_back(what);
    threads.emplace_back(std::move(body));
    return true;
  };
  background.waiting.gate = released;
  background.state().manage(services);
  check_updates_now(background);
  // Still 0 because the box cannot pass its wait before the release.
  EXPECT_EQ(background.waiting.shown.load(), 0);
  release.set_value();
  // Joined before the counts are read, since the updater's counters are plain integers written by
  // the other thread.
  for (auto& t : threads) t.join();
  EXPECT_EQ(started, std::vector<std::string>{"update check"});
  EXPECT_EQ(background.waiting.shown.load(), 1);
  EXPECT_FALSE(update_state(background)->checking.load());
  EXPECT_EQ(updater->checks, 1);

  // Without a thread the check does not run, and the log says why.
  services->start_thread = [](std::string_view, std::function<void()>) { return false; };
  check_updates_now(background);
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(lines().back(), " WARN update check failed error=the check could not be started manual=true");
}

TEST_F(UpdateFlow, TheQuitEndsTheLoopTheWaitsAndAnOpenDialog) {
  // The loop: the quit during its pause ends it after one check.
  clock->on_sleep = [&](std::size_t index) {
    // Index 1 is the pause after the first check. The hook returns normally, so that pause is
    // recorded, but the loop must see the quit after it and not check again.
    if (index == 1) gate->stop();
  };
  update_loop(app);
  EXPECT_EQ(updater->checks, 1);
  EXPECT_EQ(clock->slept, (std::vector<Clock::Duration>{20s, 21600s}));

  // An offer whose box stays open when the program quits: the wait for it ends, and nothing
  // follows (no answer, no install, no log line).
  class SilentDialogs : public shell::FakeDialogs {
   public:
    std::function<void()> on_show;
    std::function<void(bool)> kept;
    void message(shell::MessageDialog, std::function<void(bool)> done) override {
      // Keeping the callback alive is the point: destroying it would count as "Later" and add a
      // log line. Here the quit alone has to end the wait.
      kept = std::move(done);
      on_show();
    }
  };
  class SilentApp : public shell::FakeApp {
   public:
    SilentDialogs silent;
    shell::Dialogs& dialogs() override { return silent; }
  };
  SilentApp quiet;
  // A new gate, because the fixture's own was stopped by the loop part above and the offer would
  // meet a quit before its box opened.
  auto quitting = std::make_shared<WorkGate>();
  quiet.silent.on_show = [&] { quitting->stop(); };
  quiet.state().manage(services);
  quiet.state().manage(quitting);
  const auto before = lines().size();
  offer_update(quiet, std::make_shared<const DownloadedUpdate>(DownloadedUpdate{description(), "pkg"}));
  // Shows that the box was really opened and its callback is still held, so the offer returned
  // without an answer.
  EXPECT_TRUE(quiet.silent.kept);
  EXPECT_EQ(updater->installs, 0);
  EXPECT_EQ(lines().size(), before);
}

}  // namespace
}  // namespace lv::update
