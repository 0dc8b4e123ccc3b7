#pragma once
// A headless bridge for tests: calls `invoke_handler` exactly as the shell does (a command
// message from the window `main` with a responder), on a recording FakeApp, with a job store in a
// temporary folder and the substitute service over HTTPS (trusted through its test authority).
// Answers and events are read as ordered JSON and compared as text, so key order counts.
//
//   BridgeHarness h;                                          // service running, token stored
//   auto a = h.call("desktop_import_status");                 // waits for the answer
//   EXPECT_EQ(a.text, R"({"kind":"idle"})");
//   h.call("desktop_import_scan", {{"args", {{"path", dir}}}});
//   h.wait_for_event("import:status", [](const shell::Json& p) { return p["kind"] == "review"; });
//   h.wait_quiet();                                           // every task and thread ended
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/app_state.hpp"
#include "fake_app.hpp"
#include "fake_service.hpp"
#include "temp_dir.hpp"

namespace lv::test {

// FakeApp that also lets tests wait for events while work runs on other threads.
class RecordingApp : public shell::FakeApp {
 public:
  struct Event {
    std::string label, event;
    shell::Json payload;
    std::string text() const { return event + " " + payload.dump(); }
  };
  void emit_to(std::string_view label, std::string_view event, const shell::Json& payload) override;
  // Runs first on each event, on the emitting thread. Set while no work runs.
  std::function<void(std::string_view event, const shell::Json& payload)> before_emit;
  std::vector<Event> events() const;
  void clear_events();
  // Waits for an event of that name (after the first `skip` of them) for which `match` holds.
  std::optional<Event> wait_for(std::string_view event, const std::function<bool(const shell::Json&)>& match,
                                std::chrono::milliseconds timeout);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

struct Answer {
  bool handled = false;   // false: the name was left to the shell
  bool answered = false;  // an answer came before the time-out
  bool ok = false;        // resolved (true) or rejected
  shell::Json value;
  std::string text;  // value.dump()
};

struct HarnessOptions {
  bool start_service = true;
  FakeServiceOptions service;
  std::optional<std::string> token = std::string("test-token");  // stored in the API client
  std::size_t task_threads = 4;
  std::size_t blocking_threads = 2;
};

// Options of a harness without the substitute service (for commands that never reach it).
inline HarnessOptions without_service() {
  HarnessOptions o;
  o.start_service = false;
  return o;
}

class BridgeHarness {
 public:
  explicit BridgeHarness(HarnessOptions options = {});
  ~BridgeHarness();  // stops the bridge's work and waits for it

  // Calls the command as the shell does and waits up to `timeout` for its answer.
  Answer call(const std::string& command, shell::Json payload = shell::Json::object(),
              std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Calls without waiting; the answer fills in later (see `answer.answered`).
  std::shared_ptr<Answer> call_async(const std::string& command, shell::Json payload = shell::Json::object());
  // Waits for an async answer.
  bool wait_answer(const std::shared_ptr<Answer>& answer,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::optional<RecordingApp::Event> wait_for_event(
      std::string_view event,
      const std::function<bool(const shell::Json&)>& match = [](const shell::Json&) { return true; },
      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Import status events as text, in order.
  std::vector<std::string> status_texts() const;
  // Every event as "name payload".
  std::vector<std::string> event_texts() const;

  // Waits until the bridge has no task, scan or run in flight.
  bool wait_quiet(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  RecordingApp& app() { return *app_; }
  bridge::AppState& state() { return *state_; }
  const std::shared_ptr<bridge::AppState>& state_handle() { return state_; }
  ImportCore& core() { return *core_; }
  JobStore& store() { return *core_->store; }
  FakeService& service() { return *service_; }
  const TempDir& temp() const { return tmp_; }
  // A folder for sources (below the harness's own temporary folder).
  std::filesystem::path source_dir() const { return tmp_.path() / "sources"; }

 private:
  struct Env;
  TempDir tmp_;
  std::unique_ptr<Env> env_;
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<RecordingApp> app_;
  std::shared_ptr<ImportCore> core_;
  std::shared_ptr<bridge::AppState> state_;
  std::mutex answer_mu_;
  std::condition_variable answer_cv_;
};

}  // namespace lv::test
