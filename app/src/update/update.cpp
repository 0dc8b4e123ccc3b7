/*
 * Looks for a new version, downloads it, offers it to the user and installs it. A background loop
 * and the manual command both end in `check_for_update`, each on a thread of its own, and meet in
 * the shared `imp::State`: `checking` admits one check at a time, `mutex` guards the downloaded
 * record and `install` admits one installation. `offer_update` takes over once a record exists and
 * asks the work gate before it installs. The waits for dialogs and for the clock watch the gate's
 * stop flag, so quitting ends them.
 */
#include "update/update.hpp"

#include <future>
#include <thread>

#include "base/config.hpp"
#include "base/problem.hpp"
#include "util/log.hpp"
#include "version.hpp"

namespace lv::update {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheckDelay = 20s;
// 21600 seconds are six hours, counted from the end of one check to the start of the next.
constexpr auto kCheckPause = 21600s;
constexpr auto kWorkPoll = 15s;
// How often a wait for a dialog's answer looks at the quit flag.
constexpr auto kAnswerPoll = 100ms;
const std::string kMain(config::kMainLabel);
constexpr std::string_view kIdleTitle = "Loomvault";
constexpr std::string_view kFailureTitle = "Check for updates";
constexpr std::string_view kFailureText =
    "Loomvault couldn't check for a new version right now. Check that this computer is online, then choose "
    "Help > Check for updates again.";
constexpr std::string_view kOfferTitle = "A new version of Loomvault is ready";

std::string download_title(std::uint64_t percent) {
  return "Loomvault · Downloading the new version (" + std::to_string(percent) + "%)";
}

std::string offer_text(std::string_view version) {
  return "Version " + std::string(version) +
         " is downloaded and ready. Loomvault closes and opens again, which takes a few seconds. Your "
         "library is "
         "safe in your account.";
}

// `job` is the name the gate gives for the work in its way; a name other than "usb" gets the
// phrase about designs.
std::string note_text(std::string_view job) {
  const std::string_view phrase =
      job == "usb" ? "your USB drive is ready" : "your designs have finished adding";
  return "Loomvault will restart to update when " + std::string(phrase) +
         ". Nothing you are doing is interrupted.";
}

std::string install_failed_text() {
  return "The new version couldn't be installed, so Loomvault keeps using this one. Choose Help > Check for "
         "updates "
         "to try again, or download Loomvault again from " +
         std::string(config::site_host()) + ".";
}

std::shared_ptr<UpdateServices> services(shell::AppHandle& app) { return app.state().get<UpdateServices>(); }

// One error text covers three cases: no services registered, no factory for the updater, and a
// factory that succeeds but hands back a null pointer. Callers may therefore use the pointer as
// soon as the result holds a value.
std::expected<std::shared_ptr<Updater>, std::string> get_updater(shell::AppHandle& app) {
  auto s = services(app);
  if (!s || !s->updater) return std::unexpected(std::string("the updater is not set up"));
  auto u = s->updater();
  if (u && !*u) return std::unexpected(std::string("the updater is not set up"));
  return u;
}

// Waits in this code go through this clock, so a clock placed in the services controls their
// timing; without one the system clock is used.
std::shared_ptr<Clock> clock_of(shell::AppHandle& app) {
  auto s = services(app);
  return s && s->clock ? s->clock : system_clock();
}

// Shows a message box and waits for its answer; a box that cannot be shown, or whose answer
// never comes before the program quits, answers false.
bool ask(shell::AppHandle& app, shell::MessageDialog dialog, const std::atomic<bool>& stop) {
  if (app.title(kMain)) dialog.parent = kMain;
  // Shared because a promise can't be copied: holding it by pointer keeps the callback copyable.
  auto promise = std::make_shared<std::promise<bool>>();
  auto answer = promise->get_future();
  app.dialogs().message(std::move(dialog), [promise](bool accepted) mutable {
    // The first answer empties the pointer, so a second call is ignored; setting a promise twice
    // would throw.
    if (!promise) return;
    promise->set_value(accepted);
    promise.reset();
  });
  promise.reset();  // only the callback holds it now: dropping the callback closes the channel
  // A ready answer wins over the stop flag, which is read only when a wait of 100 ms runs out.
  // Callers that must not act while quitting have to look at the flag again.
  while (answer.wait_for(kAnswerPoll) != std::future_status::ready)
    if (stop.load()) return false;
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // Reached when the callback was dropped without being called: the last promise is gone and
    // `get` throws.
    return false;
  }
}

// Starts `body` through the set-up step's thread starter.
bool start_thread(shell::AppHandle& app, std::string_view what, std::function<void()> body) {
  // False when there are no services, no starter, or the starter itself reports failure; `body`
  // does not run in the first two cases.
  auto s = services(app);
  return s && s->start_thread && s->start_thread(what, std::move(body));
}

}  // namespace

std::shared_ptr<WorkGate> work_gate(shell::AppHandle& app) {
  if (auto gate = app.state().get<WorkGate>()) return gate;
  // This gate is not registered, so each such call makes a new one. A caller that keeps a
  // reference to its stop flag must keep the pointer too.
  return std::make_shared<WorkGate>();
}

std::shared_ptr<imp::State> update_state(shell::AppHandle& app) {
  if (auto s = app.state().get<imp::State>()) return s;
  // The state is read back after registering, so the caller gets the object the store holds rather
  // than a private one.
  app.state().manage(std::make_shared<imp::State>());
  return app.state().get<imp::State>();
}

std::string up_to_date_text() { return "You have the newest version, " + std::string(kVersion) + "."; }

void update_dialog(shell::AppHandle& app, std::string_view title, std::string_view text,
                   shell::MessageKind kind) {
  shell::MessageDialog d;
  d.title = std::string(title);
  d.text = std::string(text);
  d.kind = kind;
  d.ok_label = "OK";
  // Blocks until the box is answered or the program quits; the answer itself doesn't matter. The
  // temporary gate pointer lives to the end of this statement, which keeps the flag valid for the
  // whole wait.
  ask(app, std::move(d), work_gate(app)->stopping());
}

void check_for_update(shell::AppHandle& app, bool manual) {
  if (work_gate(app)->stopping().load()) return;  // the program quits: no new check
  auto state = update_state(app);
  std::shared_ptr<const DownloadedUpdate> held;
  {
    std::lock_guard lock(state->mutex);
    held = state->downloaded;
  }
  // A version already downloaded is offered again without asking the server, for example at the
  // next check after the user chose Later.
  if (held) {
    offer_update(app, std::move(held));
    return;
  }
  // Another check is under way: this call leaves at once and shows nothing, even when it was
  // started by hand.
  if (state->checking.exchange(true)) return;

  // At most one of the two is set; neither means up to date. The result is carried out of the
  // block below so that `checking` is already cleared when a dialog opens, which may stay open for
  // hours.
  struct Outcome {
    std::shared_ptr<const DownloadedUpdate> downloaded;
    std::optional<std::string> failure;
  } outcome;
  {
    // `checking` goes back, and the title and progress are restored, on every way out.
    bool downloading = false;
    struct Restore {
      shell::AppHandle& app;
      std::atomic<bool>& checking;
      bool& downloading;
      void now() {
        if (downloading && app.title(kMain)) {
          app.set_progress(std::nullopt);
          app.set_title(kMain, kIdleTitle);
        }
        // Makes a second call do nothing: `now` runs right after the download and again from the
        // destructor.
        downloading = false;
      }
      ~Restore() {
        now();
        checking.exchange(false);
      }
    } restore{app, state->checking, downloading};

    auto updater = get_updater(app);
    if (!updater) {
      outcome.failure = updater.error();
    } else if (auto found = (*updater)->check(); !found) {
      outcome.failure = found.error();
    } else if (!*found) {
      log::info("update check: up to date",
                {log::debug_field("version", kVersion), log::field("manual", manual)});
    } else {
      const UpdateDescription& update = **found;
      log::info("update found, downloading",
                {log::field("current", update.current_version), log::field("new", update.new_version)});
      const bool has_main = app.title(kMain).has_value();
      std::uint64_t received = 0;
      std::optional<std::uint64_t> shown;
      downloading = true;
      // With a total of 1000, pieces of 4 bytes give 0% at 4, again 0% at 8, which is skipped, and
      // 1% at 12. `shown` starts empty so that the first 0% is drawn too. The cap at 100 covers a
      // server that sends more than it announced, and a missing or zero total shows no progress
      // instead of dividing by zero.
      auto bytes = (*updater)->download(update, [&](std::size_t piece, std::optional<std::uint64_t> total) {
        received += piece;
        if (!total || *total == 0) return;
        const std::uint64_t percent = std::min<std::uint64_t>(received * 100 / *total, 100);
        if (shown == percent) return;
        shown = percent;
        if (!has_main) return;
        app.set_progress(static_cast<double>(percent) / 100.0);
        app.set_title(kMain, download_title(percent));
      });
      restore.now();
      if (!bytes) {
        outcome.failure = bytes.error();
      } else {
        log::info("update downloaded and its signature verified",
                  {log::field("new", update.new_version),
                   log::field("bytes", static_cast<std::uint64_t>(bytes->size()))});
        outcome.downloaded =
            std::make_shared<const DownloadedUpdate>(DownloadedUpdate{update, std::move(*bytes)});
      }
    }
  }

  if (outcome.downloaded) {
    {
      // The record has to be stored before the offer, because `offer_update` installs only what it
      // still finds in the state. The lock ends first, since `offer_update` takes the same mutex.
      std::lock_guard lock(state->mutex);
      state->downloaded = outcome.downloaded;
    }
    offer_update(app, std::move(outcome.downloaded));
  } else if (outcome.failure) {
    log::warn("update check failed", {log::field("error", *outcome.failure), log::field("manual", manual)});
    // A check from the loop fails quietly with a log line; only someone who asked for the check
    // sees a box.
    if (manual) update_dialog(app, kFailureTitle, kFailureText, shell::MessageKind::warning);
  } else if (manual) {
    update_dialog(app, "Loomvault is up to date", up_to_date_text(), shell::MessageKind::info);
  }
}

// Each pass asks once and tries one install. Later, quitting, a failed install or a replaced
// record ends the function; only a job in the way leads to another pass, with a new question once
// that job is done.
void offer_update(shell::AppHandle& app, std::shared_ptr<const DownloadedUpdate> update) {
  auto state = update_state(app);
  auto gate = work_gate(app);
  const std::atomic<bool>& stop = gate->stopping();
  while (!stop.load()) {
    shell::MessageDialog box;
    box.title = std::string(kOfferTitle);
    box.text = offer_text(update->update.new_version);
    box.kind = shell::MessageKind::info;
    box.ok_label = "Restart to update";
    box.cancel_label = "Later";
    const bool restart = ask(app, std::move(box), stop);
    // Has to come before the answer is read: `ask` also returns false on quitting, which would be
    // logged as Later.
    if (stop.load()) return;
    if (!restart) {
      log::info("update offer: Later");
      return;
    }

    std::string job;
    std::optional<std::string> failure;
    {
      // One install at a time; while it runs the gate lets no scan, import or drive operation
      // begin, so nothing it let begin can be in its way.
      std::unique_lock one_install(state->install);
      auto installing = gate->begin_install();
      if (!installing) {
        job = installing.error();
      } else {
        {
          std::lock_guard lock(state->mutex);
          // A failed install of this record has dropped it: it is not installed again.
          if (state->downloaded != update) return;
        }
        log::info("installing the update", {log::field("new", update->update.new_version)});
        // Handed to both the install and the restart, so that they can ask whether the program is
        // still meant to go on.
        const auto not_quitting = [&stop] { return !stop.load(); };
        auto updater = get_updater(app);
        if (!updater) {
          failure = updater.error();
        } else if (auto r = (*updater)->install(update->update, update->bytes, not_quitting); !r) {
          failure = r.error();
        } else if (!stop.load()) {
          log::info("update installed, restarting");
          failure = (*updater)->restart(not_quitting);
        }
        // Quitting meanwhile: the installed version, if any, starts next time.
        if (!failure || stop.load()) return;
        log::error("update install failed", {log::field("error", *failure)});
        std::lock_guard lock(state->mutex);
        // Cleared only if it is still the record that failed, since another check may have stored
        // a new one meanwhile. With the record gone, the next check downloads afresh.
        if (state->downloaded == update) state->downloaded.reset();
      }
    }
    // The install lock and the gate's permit ended with the block above, so the open box doesn't
    // hold up other work.
    if (failure) {
      update_dialog(app, kFailureTitle, install_failed_text(), shell::MessageKind::error);
      return;
    }

    log::info("update waits for a running job", {log::debug_field("job", job)});
    update_dialog(app, kOfferTitle, note_text(job), shell::MessageKind::info);
    auto clock = clock_of(app);
    // Starts once the note is closed. A job that ends 40 seconds later is still seen at 0, 15 and
    // 30 seconds, and the offer returns at 45.
    while (!gate->running_job().empty())
      if (!clock->sleep_unless(kWorkPoll, stop)) return;
  }
}

void update_loop(shell::AppHandle& app) {
  auto clock = clock_of(app);
  auto gate = work_gate(app);
  const std::atomic<bool>& stop = gate->stopping();
  if (!clock->sleep_unless(kFirstCheckDelay, stop)) return;
  while (true) {
    // Includes the offer and its dialogs, so an unanswered box also holds back the next check.
    guarded("update check", [&] { check_for_update(app, false); });
    if (!clock->sleep_unless(kCheckPause, stop)) return;
  }
}

void start_update_loop(shell::AppHandle& app) {
  // The thread keeps a reference to `app`, which must therefore outlive it.
  if (!start_thread(app, "update loop", [&app] { guarded("update loop", [&] { update_loop(app); }); }))
    log::warn("update check failed",
              {log::field("error", "the update loop could not be started"), log::field("manual", false)});
}

void check_updates_now(shell::AppHandle& app) {
  // Runs on its own thread because a manual check ends in a dialog and would block the caller
  // until it is answered.
  if (!start_thread(app, "update check",
                    [&app] { guarded("update check", [&] { check_for_update(app, true); }); }))
    log::warn("update check failed",
              {log::field("error", "the check could not be started"), log::field("manual", true)});
}

}  // namespace lv::update
