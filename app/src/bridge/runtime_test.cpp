#include "bridge/runtime.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/problem.hpp"
#include "bridge/command.hpp"
#include "bridge/invoke_handler.hpp"
#include "bridge_harness.hpp"
#include "scan.hpp"
#include "util/clock.hpp"
#include "util/fatal.hpp"

namespace lv::bridge {
namespace {

TEST(Runtime, TrackerCountsPoolJobsAndThreadsUntilTheyEnd) {
  Runtime rt(2, 1);
  std::atomic<int> ran{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(rt.tasks.post([&] {
      while (!release.load()) std::this_thread::yield();
      ++ran;
    }));
  ASSERT_TRUE(rt.blocking.post([] { throw std::runtime_error("boom"); }));  // reported, not fatal
  ASSERT_TRUE(start_tracked_thread(rt, "test thread", 2 << 20, [&] { ++ran; }));
  EXPECT_FALSE(rt.tracker.wait_quiet(std::chrono::milliseconds(50)));
  release = true;
  EXPECT_TRUE(rt.tracker.wait_quiet(std::chrono::seconds(10)));
  EXPECT_EQ(ran.load(), 5);
  rt.refuse_threads = true;
  EXPECT_FALSE(start_tracked_thread(rt, "refused", 0, [&] { ++ran; }));
  EXPECT_EQ(rt.tracker.busy(), 0u);
  rt.tasks.shutdown();
  EXPECT_FALSE(rt.tasks.post([] {}));
}

TEST(Runtime, AThrowingBodyIsAnsweredOnceWithTheErrorUserError) {
  test::BridgeHarness h(test::without_service());
  for (bool task : {false, true}) {
    shell::CommandMessage msg;
    msg.command = "desktop_test";
    msg.app = &h.app();
    int answers = 0;
    std::string text;
    std::mutex mu;
    msg.responder = std::make_shared<shell::Responder>([&](bool ok, shell::Json v) {
      std::lock_guard lock(mu);
      ++answers;
      EXPECT_FALSE(ok);
      text = v.dump();
    });
    auto body = [](shell::AppHandle&, AppState&) -> Reply { throw std::runtime_error("boom"); };
    if (task)
      answer_from_task(msg, body);
    else
      answer_now(msg, body);
    ASSERT_TRUE(h.wait_quiet());
    std::lock_guard lock(mu);
    EXPECT_EQ(answers, 1);
    EXPECT_EQ(text, R"({"code":"error","message":"Something went wrong. Please try again."})");
  }
}

// A command message from the page whose answer is kept.
struct Asked {
  std::mutex mu;
  std::vector<std::string> answers;
  shell::CommandMessage msg;  // last: its responder may answer as it goes
  Asked(test::BridgeHarness& h, std::string command) {
    msg.command = std::move(command);
    msg.app = &h.app();
    msg.responder = std::make_shared<shell::Responder>([this](bool, shell::Json v) {
      std::lock_guard lock(mu);
      answers.push_back(v.dump());
    });
  }
};

// While one lives, the secure generator fails the draws of nonce bases for encrypted objects (no
// other draw has their size); every other draw goes to OpenSSL's own generator.
class FailingNonceDraws {
 public:
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  FailingNonceDraws() : before_(RAND_get_rand_method()), method_(*RAND_OpenSSL()) {
    method_.bytes = [](unsigned char* out, int n) {
      return n == 40 * 12 ? 0 : RAND_OpenSSL()->bytes(out, n);
    };
    RAND_set_rand_method(&method_);
  }
  ~FailingNonceDraws() { RAND_set_rand_method(before_); }

 private:
  const RAND_METHOD* before_;
  RAND_METHOD method_;
#pragma GCC diagnostic pop
};

// A monotonic clock that moves a second on at every reading, so that no progress report of a
// scan is held back.
class SteppingClock final : public Clock {
 public:
  TimePoint now() override { return TimePoint{} + std::chrono::seconds(++readings_); }
  void sleep_for(Duration) override {}
  std::uint64_t uniform(std::uint64_t lo, std::uint64_t) override { return lo; }

 private:
  std::atomic<std::int64_t> readings_{0};
};

// One failed check or exception in each kind of entry: it ends only its own work, is reported
// once (one dialog whose details name the work), and leaves nothing busy; this process runs on.
TEST(Runtime, AFailedCheckEndsOnlyItsOwnWorkAndIsReportedOnce) {
  auto& reports = shell::process_fake_app().fake_dialogs;
  reports.hold_messages = true;
  problem_dialog_app().set(shell::process_fake_app());
  const std::function<void()> fail = [] { fatal("a check failed on purpose"); };
  const auto fail_on = [fail](std::string_view name, const char* key, std::string_view value) {
    return [fail, name, key, value](std::string_view event, const shell::Json& p) {
      if (event == name && p.value(key, "") == value && p.value("found", 1) > 0) fail();
    };
  };
  const auto reviewed_job = [](test::BridgeHarness& h, std::size_t size = 13) {
    h.temp().write("sources/Designs/rose.pes", std::string(size, 'r'));
    const auto a = h.call("desktop_import_scan",
                          shell::Json{{"args", {{"path", (h.source_dir() / "Designs").string()}}}});
    EXPECT_TRUE(
        h.wait_for_event("import:status", [](const shell::Json& p) { return p["kind"] == "review"; }));
    EXPECT_TRUE(h.wait_quiet());
    return a.value.value("scanId", "");
  };
  struct Case {
    const char* details;  // how the report's details end
    bool service;
    std::function<void(test::BridgeHarness&, Asked&)> start;
    const char* answer;  // what the page was answered, if it asked
  };
  std::optional<FailingNonceDraws> failing_draws;
  constexpr const char* kError = R"({"code":"error","message":"Something went wrong. Please try again."})";
  const Case cases[] = {
#ifdef LV_TEST_HOOKS
      // A progress report that throws on a hashing thread of a scan. The walk's thread reports
      // what it found first; the hashing thread that hashed the one large file reports it only
      // once the walk has ended, so that the report is its own.
      {"scan: a progress report failed on purpose", false,
       [&](auto& h, auto&) {
         h.temp().write("sources/Designs/rose.pes", std::string(8 << 20, 'r'));
         h.state().clock = std::make_shared<SteppingClock>();
         auto walk_over = std::make_shared<std::promise<void>>();
         scan_hooks::after_total_known = [walk_over] { walk_over->set_value(); };
         scan_hooks::before_checking_report = [over = walk_over->get_future().share()] {
           if (over.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
             ADD_FAILURE() << "the walk did not end";
         };
         auto walk = std::make_shared<std::atomic<std::thread::id>>();
         h.app().before_emit = [walk](std::string_view event, const shell::Json& p) {
           if (event != "import:status" || p.value("kind", "") != "scanning") return;
           if (p.value("phase", "") == "finding" && p.value("found", 0) > 0)
             walk->store(std::this_thread::get_id());
           if (p.value("phase", "") == "checking" && walk->load() != std::this_thread::get_id())
             throw std::runtime_error("a progress report failed on purpose");
         };
         h.call("desktop_import_scan",
                shell::Json{{"args", {{"path", (h.source_dir() / "Designs").string()}}}});
       },
       nullptr},
#endif
      {"bridge task: a check failed on purpose", false,
       [&](auto& h, auto&) { ASSERT_TRUE(h.state().runtime->tasks.post(fail)); }, nullptr},
      {"bridge blocking task: a check failed on purpose", false,
       [&](auto& h, auto&) { ASSERT_TRUE(h.state().runtime->blocking.post(fail)); }, nullptr},
      {"test thread: a check failed on purpose", false,
       [&](auto& h, auto&) { ASSERT_TRUE(start_tracked_thread(*h.state().runtime, "test thread", 0, fail)); },
       nullptr},
      {"desktop_test: a check failed on purpose", false,
       [&](auto&, auto& asked) {
         answer_from_task(asked.msg, [&](shell::AppHandle&, AppState&) -> Reply {
           fail();
           return nullptr;
         });
       },
       kError},
      {"desktop_import_choose_folder: a check failed on purpose", false,
       [&](auto& h, auto& asked) {
         h.app().fake_dialogs.before_file_dialog = fail;
         asked.msg.command = "desktop_import_choose_folder";
         ASSERT_TRUE(invoke_handler(asked.msg));
       },
       kError},
      {"scan: a check failed on purpose", false,
       [&](auto& h, auto&) {
         h.temp().write("sources/Designs/rose.pes", "rose stitches");
         h.app().before_emit = fail_on("import:status", "kind", "scanning");
         h.call("desktop_import_scan",
                shell::Json{{"args", {{"path", (h.source_dir() / "Designs").string()}}}});
       },
       nullptr},
      {"import run: a check failed on purpose", true,
       [&](auto& h, auto&) {
         const std::string id = reviewed_job(h);
         h.app().before_emit = fail_on("import:progress", "state", "importing");
         h.call("desktop_import_start", shell::Json{{"args", {{"jobId", id}}}});
       },
       nullptr},
      // A failed secure-random draw while an object is made, on an upload thread (a one-chunk
      // object) and on its producer thread (a streamed one): the run ends, not the program.
      {"import run: the secure random generator failed", true,
       [&](auto& h, auto&) {
         const std::string id = reviewed_job(h);
         failing_draws.emplace();
         h.call("desktop_import_start", shell::Json{{"args", {{"jobId", id}}}});
       },
       nullptr},
      {"import run: the secure random generator failed", true,
       [&](auto& h, auto&) {
         h.service().set_chunk_size(1024);
         const std::string id = reviewed_job(h, 5000);
         failing_draws.emplace();
         h.call("desktop_import_start", shell::Json{{"args", {{"jobId", id}}}});
       },
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.details);
    test::BridgeHarness h(c.service ? test::HarnessOptions{} : test::without_service());
    Asked asked(h, "desktop_test");
    const auto before = reports.messages.size();
    c.start(h, asked);
    ASSERT_TRUE(h.wait_quiet());
    failing_draws.reset();
#ifdef LV_TEST_HOOKS
    scan_hooks::after_total_known = nullptr;
    scan_hooks::before_checking_report = nullptr;
#endif
    h.app().before_emit = nullptr;
    h.app().fake_dialogs.before_file_dialog = nullptr;
    ASSERT_EQ(reports.messages.size(), before + 1);
    reports.held.back()(true);  // "Copy details"
    EXPECT_TRUE(shell::process_fake_app().fake_clipboard.writes.back().ends_with(c.details))
        << shell::process_fake_app().fake_clipboard.writes.back();
    EXPECT_FALSE(h.state().status.busy());
    std::lock_guard lock(asked.mu);
    EXPECT_EQ(asked.answers, c.answer ? std::vector<std::string>{c.answer} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace lv::bridge
