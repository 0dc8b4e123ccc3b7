/*
 * Runs bridge commands inside a test process and collects what they answer and emit. The
 * constructor builds the chain from the HTTP client through the import core and the app to the
 * shared bridge state; call_async then sends a message through it. Results return by two separate
 * paths, each with its own mutex and condition variable: answers through the responder, events
 * through emit_to. Both may arrive on other threads, so the destructor ends the work before the
 * members go away.
 */
#include "bridge_harness.hpp"

#include <cstdlib>
#include <stdexcept>

#include "api.hpp"
#include "bridge/invoke_handler.hpp"
#include "http.hpp"

namespace lv::test {

void RecordingApp::emit_to(std::string_view label, std::string_view event, const shell::Json& payload) {
  // Runs before mu_ is taken, so the hook may itself call events(). The event is not visible to
  // waiters until the hook returns.
  if (before_emit) before_emit(event, payload);
  shell::FakeApp::emit_to(label, event, payload);
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(label), std::string(event), payload});
  }
  cv_.notify_all();
}

std::vector<RecordingApp::Event> RecordingApp::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

void RecordingApp::clear_events() {
  std::lock_guard lock(mu_);
  events_.clear();
}

std::optional<RecordingApp::Event> RecordingApp::wait_for(
    std::string_view event, const std::function<bool(const shell::Json&)>& match,
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<Event> found;
  // Scans from the oldest event on every wake-up, so one recorded before the call matches at once;
  // clear_events() first to wait for a fresh one. With a, b, a recorded, waiting for a gives the
  // first whose payload matches. The match function runs under mu_ and must not call back into
  // events(). A time-out leaves found empty.
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_)
      if (e.event == event && match(e.payload)) {
        found = e;
        return true;
      }
    return false;
  });
  return found;
}

// The harness's temporary folder is the system temporary folder of the import code.
struct BridgeHarness::Env {
  explicit Env(const std::filesystem::path& tmp) : tmpdir("TMPDIR", tmp.string()) {}
  ScopedEnv tmpdir;
};

BridgeHarness::BridgeHarness(HarnessOptions options) {
  std::filesystem::create_directories(tmp_ / "tmp");
  std::filesystem::create_directories(source_dir());
  env_ = std::make_unique<Env>(tmp_ / "tmp");
  HttpSettings settings;
  std::string base = "https://127.0.0.1:9";
  if (options.start_service) {
    service_ = std::make_unique<FakeService>(options.service);
    settings.ca_pem = service_->ca_pem();
    base = service_->https_url();
  }
  // The client takes its settings here, so the service must already have supplied its certificate.
  auto http = HttpClient::create(settings);
  if (!http) throw std::runtime_error("cannot build the HTTP client");
  std::filesystem::create_directories(tmp_ / "data");
  auto store = JobStore::open_in(tmp_ / "data");
  if (!store) throw std::runtime_error("cannot open the job store: " + store.error().text());
  core_ = std::make_shared<ImportCore>();
  core_->api = std::make_shared<ApiClient>(*http, base);
  core_->store = std::move(*store);
  if (options.token) store_api_setting(*core_->api, *options.token, std::nullopt);
  app_ = std::make_unique<RecordingApp>();
  state_ = std::make_shared<bridge::AppState>(
      core_, nullptr, std::make_shared<bridge::Runtime>(options.task_threads, options.blocking_threads));
  app_->state().manage(state_);
}

BridgeHarness::~BridgeHarness() {
  // Releasing stalls comes first, so that work held by one can finish within the wait that
  // follows.
  if (service_) service_->release_stalls();
  bridge::stop_all_work(*state_, std::chrono::seconds(60));
  state_->runtime->tasks.shutdown();
  state_->runtime->blocking.shutdown();
}

std::shared_ptr<Answer> BridgeHarness::call_async(const std::string& command, shell::Json payload) {
  auto answer = std::make_shared<Answer>();
  auto mu = std::make_shared<std::mutex>();
  shell::CommandMessage msg;
  msg.command = command;
  msg.payload = std::move(payload);
  msg.window = "main";
  msg.webview = "main";
  msg.url = "https://app.loomvault.example/";
  msg.app = app_.get();
  // The shared answer survives a caller that stopped waiting, but the raw harness pointer does not
  // keep the harness alive.
  msg.responder = std::make_shared<shell::Responder>([answer, this](bool ok, shell::Json value) {
    {
      std::lock_guard lock(answer_mu_);
      answer->ok = ok;
      // The text is taken before the value is moved out.
      answer->text = value.dump();
      answer->value = std::move(value);
      answer->answered = true;
    }
    answer_cv_.notify_all();
  });
  const bool handled = bridge::invoke_handler(msg);
  // As the shell does: a name the dispatcher leaves is answered with the shell's own text.
  if (!handled) msg.responder->reject(shell::Json("Command " + command + " not found"));
  {
    std::lock_guard lock(answer_mu_);
    answer->handled = handled;
  }
  return answer;
}

bool BridgeHarness::wait_answer(const std::shared_ptr<Answer>& answer, std::chrono::milliseconds timeout) {
  std::unique_lock lock(answer_mu_);
  // An unhandled name ends the wait too.
  return answer_cv_.wait_for(lock, timeout, [&] { return answer->answered || !answer->handled; });
}

Answer BridgeHarness::call(const std::string& command, shell::Json payload,
                           std::chrono::milliseconds timeout) {
  auto a = call_async(command, std::move(payload));
  if (a->handled) wait_answer(a, timeout);
  // After a time-out the responder may still write, so the copy needs the lock; it then shows
  // answered as false.
  std::lock_guard lock(answer_mu_);
  return *a;
}

std::optional<RecordingApp::Event> BridgeHarness::wait_for_event(
    std::string_view event, const std::function<bool(const shell::Json&)>& match,
    std::chrono::milliseconds timeout) {
  return app_->wait_for(event, match, timeout);
}

std::vector<std::string> BridgeHarness::status_texts() const {
  std::vector<std::string> out;
  for (const auto& e : app_->events())
    if (e.event == "import:status") out.push_back(e.payload.dump());
  return out;
}

std::vector<std::string> BridgeHarness::event_texts() const {
  std::vector<std::string> out;
  for (const auto& e : app_->events()) out.push_back(e.text());
  return out;
}

bool BridgeHarness::wait_quiet(std::chrono::milliseconds timeout) {
  return state_->runtime->tracker.wait_quiet(timeout);
}

}  // namespace lv::test
